/*
 * Tests that resolve_set_num turns a bare set number into the first of its "-1", "-2", "-3"
 * variants that the fake Rebrickable server knows, asking for them in that order and stopping at
 * the first answer. Numbers that already carry a dash are returned without any request. The
 * fixture registers three sets on the fake server, builds clients that share one cache folder in a
 * temp dir with a one-second timeout, and lists the request paths the server received. A second
 * test aims the client at a closed port: resolving gives back the bare number, and fetching parts
 * fails unless that number's parts list is already cached.
 */
#include "core/partslist/resolve.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "fake_rebrickable.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only 75344-1, 1000-2 and 1000-3 exist on the server, so 1000 resolves to its second variant
    // and 999 to none of them.
    api.add_set("75344-1", {{"set_num", "75344-1"}, {"name", "Boba Fett's Starship"}}, Json::array());
    api.add_set("1000-2", {{"set_num", "1000-2"}, {"name", "Second"}}, Json::array());
    api.add_set("1000-3", {{"set_num", "1000-3"}, {"name", "Third"}}, Json::array());
    api.start();
  }

  // Each call builds a fresh client on the same cache folder, so what one case caches is still
  // there for the next; base lets a test point the client at a port where nothing listens.
  core::RebrickableClient client(const std::string& base) {
    return core::RebrickableClient(
        "key", {.cache_dir = cache, .base_url = base, .ca_file = api.ca_file(), .timeout = 1s});
  }

  // Only paths are compared, in the order the server received them.
  std::vector<std::string> asked() {
    std::vector<std::string> paths;
    for (auto& r : api.server().requests()) paths.push_back(r.path);
    return paths;
  }

  test::FakeRebrickable api{"key"};
  test::TempDir tmp;
  fs::path cache = tmp / "cache";
};

TEST_F(ResolveTest, TriesTheVariantsInOrderUntilOneAnswers) {
  struct Case {
    std::string input;
    std::string result;
    std::vector<std::string> paths;
  };
  const std::string S = "/api/v3/lego/sets/";
  // 999 has no variant on the server, so all three suffixes are tried and the input comes back
  // unchanged.
  const Case cases[] = {
      {"75344", "75344-1", {S + "75344-1/"}},
      {"1000", "1000-2", {S + "1000-1/", S + "1000-2/"}},
      {"999", "999", {S + "999-1/", S + "999-2/", S + "999-3/"}},
      {"75344-1", "75344-1", {}},
      {"10-a", "10-a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Clearing before each case keeps each expected path list to that case's own requests.
    api.server().clear_requests();
    auto rc = client(api.base_url());
    EXPECT_EQ(core::resolve_set_num(c.input, rc), c.result);
    EXPECT_EQ(asked(), c.paths);
  }
  // The found variant's set record is in the cache before the parts list is asked for.
  EXPECT_TRUE(fs::exists(cache / "75344-1_info.json"));
  EXPECT_TRUE(fs::exists(cache / "1000-2_info.json"));
  // 1000-3 is never asked for because 1000-2 answers first, so nothing of it is cached.
  EXPECT_FALSE(fs::exists(cache / "1000-3_info.json"));
}

TEST_F(ResolveTest, WithoutConnectionTheNumberStaysBare) {
  auto rc = client("https://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/v3/lego");
  EXPECT_EQ(core::resolve_set_num("75344", rc), "75344");
  try {
    rc.get_set_parts("75344");
    ADD_FAILURE() << "no failure";
  } catch (const core::Error& e) {
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("No connection: ", 0), 0u) << e.what();
  }
  // A cached parts list of the bare number needs no connection.
  test::write_file(cache / "75344.json", R"([{"part": {"part_num": "3001"}, "quantity": 2}])");
  EXPECT_EQ(rc.get_set_parts("75344").size(), 1u);
}

}  // namespace
}  // namespace tessaloom
