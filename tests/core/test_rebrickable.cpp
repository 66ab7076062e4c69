/*
 * Tests the Rebrickable client against a local fake HTTPS API that is seeded with three sets and a
 * colour list. Parts lists are fetched page by page by following the "next" links. Spares are left
 * out of the returned list, but every raw record is cached as JSON text in the form Python's json
 * module writes. The fixture builds clients that share one cache folder under a temporary home, so
 * a second client reads what the first wrote. Other tests cover error messages that never contain
 * the key, refusal of broken or deeply nested JSON, strict number parsing, percent-encoding of set
 * numbers in URLs and cache names, and setup from environment variables.
 */
#include "core/partslist/rebrickable.h"
#include "core/partslist/rebrickable_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "fake_rebrickable.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::RebrickableClient;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fake server accepts only this key. Tests pass other strings to get a 401, and every error
// message is checked not to contain this one.
constexpr const char* KEY = "good-key-4711";

// Records as the API sends them; the cache must hold them as Python's json
// module writes them (two-space indent, non-ASCII raw, no final newline).
const char* TINY_PARTS = R"json([
  {
    "id": 1,
    "part": {
      "part_num": "3001",
      "name": "Brick 2 x 4 ☃ é",
      "external_ids": {},
      "print_of": null
    },
    "color": {
      "id": 4,
      "name": "Red",
      "rgb": "C91A09",
      "ext_ids": []
    },
    "quantity": 2,
    "is_spare": false,
    "ratio": 1000000000000000.0,
    "small": 1e-07,
    "tenth": 0.1,
    "text": "a\"b\\c\n\u0001/😀"
  },
  {
    "part": {
      "part_num": "3001",
      "name": "Brick"
    },
    "color": {
      "id": 4,
      "name": "Red"
    },
    "quantity": 1,
    "is_spare": true
  },
  {
    "part": {
      "part_num": "973pb01",
      "name": "Torso"
    },
    "quantity": 1,
    "is_spare": false
  }
])json";

// Builds n records with distinct part numbers, colour ids cycling over 0 to 4 and quantities 1 to
// 3. Every record with i % 10 == 0 is a spare. For n = 2001 that is 201 spares and 1800 kept
// parts, spread over pages of 1000, 1000 and 1.
Json big_parts(int n) {
  Json all = Json::array();
  for (int i = 0; i < n; ++i) {
    all.push_back({{"id", i},
                   {"part", {{"part_num", "p" + std::to_string(i)}, {"name", "Part " + std::to_string(i)}}},
                   {"color", {{"id", i % 5}, {"name", "C" + std::to_string(i % 5)}}},
                   {"quantity", 1 + i % 3},
                   {"is_spare", i % 10 == 0}});
  }
  return all;
}

class RebrickableTest : public ::testing::Test {
 protected:
  // Registers every set and the colour list before start(), so the first request already finds
  // them. Colour id -1 appears twice, which the colour checks in CacheFilesHaveTheExactTextForm
  // depend on.
  void SetUp() override {
    api.add_set("tiny-1", {{"set_num", "tiny-1"}, {"name", "Tiny ☃"}, {"year", 2020}},
                Json::parse(TINY_PARTS));
    api.add_set("big-1", {{"set_num", "big-1"}, {"name", "Big"}}, big_parts(2001));
    // This set has no "name" field, for the test where the set name is missing.
    api.add_set("noname-1", {{"set_num", "noname-1"}, {"year", 1999}}, Json::array());
    api.set_colors(Json::parse(R"([{"id": -1, "name": "[Unknown]", "rgb": "0033B2", "is_trans": false},
                                   {"id": 4, "name": "Red", "rgb": "C91A09"},
                                   {"id": -1, "name": "[No Color]", "rgb": "05131D"}])"));
    api.start();
  }

  // Each call makes a fresh client on the same cache folder, so a later client sees the files an
  // earlier one wrote. The one-second timeout keeps the failure tests short.
  std::unique_ptr<RebrickableClient> client(std::string key = KEY) {
    return std::make_unique<RebrickableClient>(
        key, core::rebrickable::Settings{
                 .cache_dir = cache, .base_url = api.base_url(), .ca_file = api.ca_file(), .timeout = 1s});
  }

  // Total number of requests the fake server has recorded, used to prove that a call was answered
  // from the cache.
  int requests() { return api.server().count(); }

  test::FakeRebrickable api{KEY};
  test::TempDir tmp;
  // Lies two levels below the temporary folder;
  // SetNumbersStayOnePathSegmentAndInsideTheCacheFolder lists tmp/home to show that nothing
  // escapes it.
  fs::path cache = tmp / "home/.tessaloom/cache";
};

TEST_F(RebrickableTest, PartsListFollowsNextAndIsCachedWithAllRecords) {
  auto c = client();
  auto parts = c->get_set_parts("big-1");
  auto seen = api.server().requests();
  ASSERT_EQ(seen.size(), 3u);
  // Three requests: the first without a page number, then pages 2 and 3 taken from the "next"
  // links, each with page_size=1000.
  EXPECT_EQ(seen[0].target, "/api/v3/lego/sets/big-1/parts/?page_size=1000");
  EXPECT_EQ(seen[1].target, "/api/v3/lego/sets/big-1/parts/?page=2&page_size=1000");
  EXPECT_EQ(seen[2].target, "/api/v3/lego/sets/big-1/parts/?page=3&page_size=1000");
  for (const auto& r : seen) EXPECT_EQ(r.headers.find("Authorization")->second, std::string("key ") + KEY);

  // Spares (every tenth record) are dropped from the list but kept in the cache.
  ASSERT_EQ(parts.size(), 1800u);
  // Record 0 is a spare, so the first kept part is record 1. Its colour is 1 % 5 = 1 and its
  // quantity is 1 + 1 % 3 = 2; the fields are part number, colour name, colour id, quantity, spare
  // flag and name.
  EXPECT_EQ(parts[0], (core::SetPart{"p1", "C1", 1, 2, false, "Part 1"}));
  EXPECT_EQ(parts.back().part_num, "p1999");
  // The cache holds the pages joined into one array of all 2001 records, spares included.
  EXPECT_EQ(Json::parse(test::read_file(cache / "big-1.json")), big_parts(2001));

  // From the cache: no request, also with a key that the server would refuse.
  auto again = client("wrong")->get_set_parts("big-1", true);
  // The count is still the three requests of the first fetch, so the client with the refused key
  // never reached the server.
  EXPECT_EQ(requests(), 3);
  // With the second argument true the call returns spares as well, so all 2001 cached records come
  // back.
  EXPECT_EQ(again.size(), 2001u);
}

TEST_F(RebrickableTest, CacheFilesHaveTheExactTextForm) {
  auto c = client();
  auto parts = c->get_set_parts("tiny-1");
  // Byte-for-byte equality with TINY_PARTS checks the indent, raw non-ASCII, string escapes, float
  // forms and the missing final newline in one step.
  EXPECT_EQ(test::read_file(cache / "tiny-1.json"), TINY_PARTS);
  // The spare second record is dropped. The third record has no colour, so it gets the defaults
  // "Unknown" and -1.
  EXPECT_THAT(parts, ElementsAre(core::SetPart{"3001", "Red", 4, 2, false, "Brick 2 x 4 ☃ é"},
                                 core::SetPart{"973pb01", "Unknown", -1, 1, false, "Torso"}));

  EXPECT_EQ(c->get_set_name("tiny-1"), "Tiny ☃");
  // The set info goes to a separate "<set>_info.json" file in the same text form, with the
  // answer's key order kept.
  EXPECT_EQ(test::read_file(cache / "tiny-1_info.json"),
            "{\n  \"set_num\": \"tiny-1\",\n  \"name\": \"Tiny ☃\",\n  \"year\": 2020\n}");

  // Colours: a repeated id keeps its first place and takes the later values.
  core::ColorTable expected{{-1, {"[No Color]", "05131D"}}, {4, {"Red", "C91A09"}}};
  // Only name and rgb are kept, and rgb is stored as "hex". Fields such as "is_trans" are dropped.
  EXPECT_EQ(c->get_colors(), expected);
  // Colour ids become string keys, since JSON object keys must be strings.
  EXPECT_EQ(test::read_file(cache / "colors.json"),
            "{\n  \"-1\": {\n    \"name\": \"[No Color]\",\n    \"hex\": \"05131D\"\n  },\n"
            "  \"4\": {\n    \"name\": \"Red\",\n    \"hex\": \"C91A09\"\n  }\n}");
  const int before = requests();
  EXPECT_EQ(c->get_colors(), expected);
  EXPECT_EQ(c->get_set_name("tiny-1"), "Tiny ☃");
  // Both colours and the set name now come from the cache, so the request count must not change.
  EXPECT_EQ(requests(), before);
}

TEST(RebrickableJson, NumbersAreWrittenAsPythonWritesThem) {
  // Each double is paired with Python's repr of it. Repr uses fixed notation below 1e16, an
  // exponent with a sign and at least two digits outside that range, the shortest digits that read
  // back to the same value, and ".0" on whole values.
  const std::pair<double, const char*> cases[] = {
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345.6, "123456789012345.6"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0088941628, "-0.0088941628"},
      {77734751.57149825, "77734751.57149825"},
  };
  // Streaming the text into the assertion names the failing case in the report.
  for (const auto& [value, text] : cases) EXPECT_EQ(core::rebrickable::detail::dump_json(Json(value)), text) << text;
  // Empty containers stay on one line. Integers, even the largest unsigned 64-bit value, are
  // written without ".0" and without being turned into doubles.
  EXPECT_EQ(
      core::rebrickable::detail::dump_json(Json::parse(R"({"a": [], "b": {}, "c": [1, -2, 18446744073709551615]})")),
      "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    -2,\n    18446744073709551615\n  ]\n}");
}

TEST_F(RebrickableTest, SetNameMayBeMissingAndIsFetchedOnlyOnce) {
  auto c = client();
  EXPECT_EQ(c->get_set_name("noname-1"), "");
  EXPECT_EQ(c->get_set_name("noname-1"), "");
  // The empty name is cached as well, so the second call makes no request.
  EXPECT_EQ(requests(), 1);
  // The info file is written even though it holds no name.
  EXPECT_TRUE(fs::exists(cache / "noname-1_info.json"));
}

TEST_F(RebrickableTest, FailuresCarryTheirMessagesAndWriteNothing) {
  // A server whose certificate comes from a different test PKI than the ca_file the client trusts,
  // so the TLS check must fail.
  test::TestPki other;
  test::HttpsServer untrusted(other);
  untrusted.start();
  // A URL to a port with no listener, which gives a refused connection.
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/v3/lego";

  struct Case {
    std::string name;
    std::string key;
    std::string base;
    std::string set_num;
    std::string message;  // exact, or a prefix when it ends in "*"
  };
  const Case cases[] = {
      {"refused key", "wrong", api.base_url(), "tiny-1", "Rebrickable API error 401: Unauthorized — check your API key (rebrickable.com/api/)"},
      {"unknown set", KEY, api.base_url(), "nope-1", "Rebrickable API error 404: Not Found"},
      {"refused connection", KEY, closed, "tiny-1", "No connection: Failed to connect to 127.0.0.1*"},
      {"untrusted server", KEY, untrusted.url("/api/v3/lego"), "tiny-1",
       "No connection: SSL certificate problem*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case, built directly so that the key and base URL can vary.
    RebrickableClient rc(c.key,
                         {.cache_dir = cache, .base_url = c.base, .ca_file = api.ca_file(), .timeout = 1s});
    // For an unknown set, get_colors still succeeds against the fake, so only the two set
    // operations are expected to throw.
    const int ops = c.name == "unknown set" ? 2 : 3;  // the colours exist
    for (int op = 0; op < ops; ++op) {
      try {
        if (op == 0) rc.get_set_parts(c.set_num);
        if (op == 1) rc.get_set_name(c.set_num);
        if (op == 2) rc.get_colors();
        // Reached only when the operation returned instead of throwing.
        ADD_FAILURE() << "no failure in operation " << op;
      } catch (const core::Error& e) {
        std::string what = e.what();
        if (c.message.ends_with('*')) {
          EXPECT_THAT(what, ::testing::StartsWith(c.message.substr(0, c.message.size() - 1)));
        } else {
          EXPECT_EQ(what, c.message);
        }
        // Whatever the failure, the key must not appear in the error text.
        EXPECT_EQ(what.find(KEY), std::string::npos);
      }
    }
    // Passes whether the folder was never created or exists but is empty.
    EXPECT_FALSE(fs::exists(cache) && !fs::is_empty(cache)) << "a cache file was written";
  }
  // The TLS handshake fails before any HTTP request, so the untrusted server records none.
  EXPECT_EQ(untrusted.count(), 0);
}

TEST_F(RebrickableTest, BrokenAnswersAndCacheFilesFail) {
  test::HttpsServer odd;
  // The second colour has no "rgb". The error must name the missing field, and no colours.json may
  // be written.
  odd.get("/api/v3/lego/colors/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"results": [{"id": 1, "name": "White", "rgb": "FFFFFF"}, {"id": 2, "name": "Tan"}]})",
                    "application/json");
  });
  // Every page's "next" link points back to the same page. The client stops with an error after
  // two requests instead of looping.
  odd.get("/api/v3/lego/sets/loop-1/parts/", [&odd](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        Json{{"results", Json::array()}, {"next", odd.url("/api/v3/lego/sets/loop-1/parts/")}}.dump(),
        "application/json");
  });
  // Any other set path answers HTML, so parsing the set info fails with a JSON parse error.
  odd.get("/api/v3/lego/sets/(.*)/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>busy</html>", "text/html");
  });
  odd.start();
  RebrickableClient rc(KEY,
                       {.cache_dir = cache, .base_url = odd.url("/api/v3/lego"), .ca_file = api.ca_file()});
  EXPECT_THROW(
      {
        try {
          rc.get_colors();
        } catch (const core::Error& e) {
          EXPECT_THAT(e.what(), HasSubstr("\"rgb\""));
          throw;
        }
      },
      core::Error);
  EXPECT_FALSE(fs::exists(cache / "colors.json"));
  try {
    rc.get_set_name("x-1");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("parse error"));
  }
  EXPECT_THROW(rc.get_set_parts("loop-1"), core::Error);
  EXPECT_EQ(odd.count("/api/v3/lego/sets/loop-1/parts/"), 2);
  // None of the three failures left a file behind.
  EXPECT_TRUE(fs::is_empty(cache));

  // A cache file that cannot be read (broken, or nested beyond the limit) is
  // fetched again and replaced; a failed refresh keeps the old file.
  auto c = client();
  // Nesting of 100000 brackets, far beyond the depth limit, makes the second unreadable file, next
  // to the truncated JSON.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& broken : {std::string("[{\"part\": "), deep}) {
    test::write_file(cache / "tiny-1.json", broken);
    test::write_file(cache / "tiny-1_info.json", broken);
    // Two parts come back because the spare in TINY_PARTS is dropped, and the broken file has been
    // replaced with the exact server text.
    EXPECT_EQ(c->get_set_parts("tiny-1").size(), 2u);
    EXPECT_EQ(test::read_file(cache / "tiny-1.json"), TINY_PARTS);
    EXPECT_FALSE(c->get_set_name("tiny-1").empty());
  }
  test::write_file(cache / "nope-1.json", "[]");
  // A readable cache of "[]" would give an empty list without a request. The throw shows that the
  // third argument makes the call ask the server, and the 404 leaves the old file untouched.
  EXPECT_THROW(c->get_set_parts("nope-1", false, true), core::Error);
  EXPECT_EQ(test::read_file(cache / "nope-1.json"), "[]");
}

TEST(RebrickableParse, MissingFieldsTakeTheirDefaults) {
  // An absent or wrongly typed part, colour or quantity falls back to an empty part number and
  // name, colour "Unknown" with id -1, quantity 1 and not spare. For example, a string colour or a
  // null quantity both take the defaults.
  const std::pair<const char*, core::SetPart> cases[] = {
      {"{}", {"", "Unknown", -1, 1, false, ""}},
      {R"({"part": null, "color": "red", "quantity": null})", {"", "Unknown", -1, 1, false, ""}},
      {R"({"part": {"part_num": "3001"}, "quantity": 4})", {"3001", "Unknown", -1, 4, false, ""}},
      {R"({"part": {"part_num": "3001", "name": "Brick"}, "color": {"id": 0, "name": "Black"}, "quantity": 3,
           "is_spare": true})",
       {"3001", "Black", 0, 3, true, "Brick"}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(RebrickableClient::_parse_part(Json::parse(text)), expected) << text;
}

TEST(RebrickableParse, NumbersMustBeWholeAndWithinInt) {
  struct Case {
    const char* text;
    int quantity;        // when accepted
    const char* reason;  // when refused
  };
  // Whole-valued floats such as 3.0 are accepted. The bounds are those of a 32-bit int: 2147483647
  // passes and 2147483648 fails. Floats in messages are echoed in Python form, such as
  // 3000000000.0 and 1e+300, and a string is refused even if it holds digits.
  const Case cases[] = {
      {R"({"quantity": 3.0})", 3, nullptr},
      {R"({"quantity": 2147483647})", 2147483647, nullptr},
      {R"({"quantity": 3e9})", 0, "Rebrickable record: \"quantity\" is out of range: 3000000000.0"},
      {R"({"quantity": 2147483648})", 0, "Rebrickable record: \"quantity\" is out of range: 2147483648"},
      {R"({"quantity": -2147483649})", 0, "Rebrickable record: \"quantity\" is out of range: -2147483649"},
      {R"({"quantity": 2.5})", 0, "Rebrickable record: \"quantity\" is not a whole number: 2.5"},
      {R"({"quantity": "2"})", 0, "Rebrickable record: \"quantity\" is not a number: \"2\""},
      {R"({"color": {"id": 1e300}})", 0, "Rebrickable record: \"id\" is out of range: 1e+300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Cases with no reason must be accepted with the given quantity.
    if (!c.reason) {
      EXPECT_EQ(RebrickableClient::_parse_part(Json::parse(c.text)).quantity, c.quantity);
      continue;
    }
    try {
      RebrickableClient::_parse_part(Json::parse(c.text));
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
}

TEST_F(RebrickableTest, AnswersNestedBeyondTheLimitAreRefused) {
  test::HttpsServer nested;
  // The outer object plus n-1 nested arrays make n levels. depth(64) is exactly at the limit, and
  // depth(65) is one level beyond it.
  auto depth = [](int n) {
    return R"({"name": "ok", "x": )" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}";
  };
  nested.get("/api/v3/lego/sets/deep64-1/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(depth(64), "application/json");
  });
  nested.get("/api/v3/lego/sets/deep65-1/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(depth(65), "application/json");
  });
  nested.start();
  RebrickableClient rc(
      KEY, {.cache_dir = cache, .base_url = nested.url("/api/v3/lego"), .ca_file = api.ca_file()});
  EXPECT_EQ(rc.get_set_name("deep64-1"), "ok");
  try {
    rc.get_set_name("deep65-1");
    ADD_FAILURE() << "accepted";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
  }
  // An answer that was refused is not cached.
  EXPECT_FALSE(fs::exists(cache / "deep65-1_info.json"));
}

TEST_F(RebrickableTest, SetNumbersStayOnePathSegmentAndInsideTheCacheFolder) {
  auto c = client();
  // Slashes, backslashes, '?', '#', ':' and spaces are percent-encoded so the number stays one
  // path segment. A number of exactly ".." has its dots encoded too, while dots inside a longer
  // segment stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/x", "..%2F..%2Fetc%2Fx"},
      {"..", "%2E%2E"},
      {"a?b#c d", "a%3Fb%23c%20d"},
      {"x\\y:z", "x%5Cy%3Az"},
  };
  for (const auto& [set_num, segment] : cases) {
    SCOPED_TRACE(set_num);
    api.server().clear_requests();
    // The fake knows none of these numbers, so each call fails with 404 after exactly one request.
    EXPECT_THROW(c->get_set_parts(set_num), core::Error);  // 404
    EXPECT_THROW(c->get_set_name(set_num), core::Error);
    auto seen = api.server().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/v3/lego/sets/" + segment + "/parts/?page_size=1000");
    EXPECT_EQ(seen[1].target, "/api/v3/lego/sets/" + segment + "/");
  }
  // Cache names also encode characters that file systems reserve, control characters and '%'
  // itself. Because '%' is encoded, an already encoded number cannot take another number's name.
  const std::pair<std::string, std::string> names[] = {
      {"75344-1", "75344-1"},
      {"../../x", "..%2F..%2Fx"},
      {"a\\b:c*?\"<>|%\n", "a%5Cb%3Ac%2A%3F%22%3C%3E%7C%25%0A"}};
  for (const auto& [set_num, name] : names) EXPECT_EQ(core::rebrickable::detail::cache_name(set_num), name);

  // Cached under the safe name, directly in the cache folder.
  test::write_file(cache / "..%2F..%2Fx.json", TINY_PARTS);
  // The preseeded file is found under its encoded name directly in the cache folder.
  EXPECT_EQ(c->get_set_parts("../../x").size(), 2u);
  // Only .tessaloom exists under home, so no file was written outside the cache tree.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tmp / "home"), {}),
            std::vector<fs::path>{tmp / "home/.tessaloom"});
}

TEST(RebrickableSetup, AddressesKeyAndCacheFolder) {
  test::TempDir tmp;
  // setenv changes this process's environment: HOME sets the default cache folder, and
  // TESSALOOM_REBRICKABLE_API sets the base URL.
  setenv("HOME", (tmp / "h").c_str(), 1);
  setenv("TESSALOOM_REBRICKABLE_API", "https://api.example/v3/", 1);
  RebrickableClient c("k");
  // The trailing slash of the configured URL is dropped.
  EXPECT_EQ(c.base_url(), "https://api.example/v3");
  EXPECT_EQ(c.cache_dir(), tmp / "h/.tessaloom/cache");
  // The constructor creates the cache folder.
  EXPECT_TRUE(fs::is_directory(c.cache_dir()));
  unsetenv("TESSALOOM_REBRICKABLE_API");

  // A line break in the key could add request headers of its own: refused before any request.
  test::FakeRebrickable api("k");
  api.start();
  // The fake accepts "k", so the CR LF in the key is the only reason this client can fail.
  RebrickableClient bad("k\r\nX-Other: 1",
                        {.cache_dir = tmp / "c", .base_url = api.base_url(), .ca_file = api.ca_file()});
  EXPECT_THROW(bad.get_set_name("1-1"), core::Error);
  // The key is refused before any connection, so the server sees no request.
  EXPECT_EQ(api.server().count(), 0);
}

}  // namespace
}  // namespace tessaloom
