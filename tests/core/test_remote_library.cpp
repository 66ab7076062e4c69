/*
 * Tests the remote STL library, which maps part numbers to files in a local cache and downloads
 * missing files from a parts server whose URL template holds {part_num}. The fixture runs an HTTPS
 * server whose answer for each file name is scripted, uses short timeouts and retry waits, and
 * captures log lines so that tests can compare them exactly. The tests check when a cache file is
 * trusted, how requests are lower-cased and encoded, the fallback to a base number, which answers
 * are retried, and the refusal of numbers that name other folders. Prefetching runs with bounded
 * parallelism and reports progress, asking stops after the first connection failure, old temporary
 * files are swept, and setup comes from environment variables.
 */
#include "core/sources/remote_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "core/config.h"
#include "https_server.h"
#include "stl_fixture.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::RemoteLibrary;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One scripted answer of the parts server.
struct Reply {
  // body sends an STL and status sends an error code with JSON. html sends a page instead of a
  // file, stall_headers delays the whole answer, and stall_body sends part of the body then stops.
  // Both stalls wait up to 2.5 s, longer than the 1 s timeout set in make().
  enum Kind { body, status, stall_headers, stall_body, html } kind = body;
  int code = 200;
  // Used by body and both stalls: the STL size in bytes, or for stall_body the length that is
  // declared but never sent in full.
  size_t size = 2000;
};

// A binary STL of about `size` bytes whose header names `name`, so that tests
// can tell the files apart by their bytes.
std::string stl_bytes(const std::string& name, size_t size) {
  // A binary STL has an 84-byte header plus 50 bytes per facet, so (size - 84) / 50 facets fit.
  // Sizes of 134 or less give one facet. For example, 2000 gives 38 facets, which is 1984 bytes.
  const size_t facets = size > 134 ? (size - 84) / 50 : 1;
  return test::binary_stl(std::vector<test::StlFacet>(facets, {0, 0, 0, 1, 0, 0, 0, 1, 0}), std::nullopt,
                          name);
}

// A parts server whose answers per file name ("3001.stl") are scripted; the
// last scripted answer repeats. Unscripted names get 404.
class RemoteLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.get("/api/parts/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Unscripted names, and names whose queue is empty, answer 404.
      Reply r{Reply::status, 404};
      {
        std::lock_guard lock(mutex);
        auto it = script.find(req.matches[1].str());
        if (it != script.end() && !it->second.empty()) {
          r = it->second.front();
          // The last answer stays in the queue, so it repeats for every later request.
          if (it->second.size() > 1) it->second.pop_front();
        }
      }
      // The file name, such as "3001.stl", goes into the STL header so a test can tell from the
      // bytes whose file was served.
      const std::string name = req.matches[1].str();
      switch (r.kind) {
        case Reply::body:
          res.set_content(stl_bytes(name, r.size), "model/stl");
          break;
        case Reply::status:
          res.status = r.code;
          res.set_content(R"({"error": "x"})", "application/json");
          break;
        case Reply::html:
          res.set_content("<!DOCTYPE html><html><body>Sign in first</body></html>", "text/html");
          break;
        case Reply::stall_headers:
          server.wait_unless_stopped(2500ms);
          res.set_content(stl_bytes(name, r.size), "model/stl");
          break;
        case Reply::stall_body:
          // Declares r.size bytes, writes only 600, waits, then returns false, so the body never
          // completes.
          res.set_content_provider(
              r.size, "model/stl", [this](size_t offset, size_t, httplib::DataSink& sink) {
                // Only the first call writes; a call at any later offset ends the provider.
                if (offset > 0) return false;
                sink.write(std::string(600, 'y').data(), 600);  // a part of the body, then nothing
                server.wait_unless_stopped(2500ms);
                return false;
              });
          break;
      }
    });
    server.start();
  }

  // Replaces the queue of answers for one file name, under the mutex because server threads read
  // the script.
  void set(const std::string& file, std::deque<Reply> replies) {
    std::lock_guard lock(mutex);
    script[file] = std::move(replies);
  }

  // An empty base means the fixture server's template URL. The one-second timeout and 10 ms retry
  // wait keep the retry tests fast.
  std::unique_ptr<RemoteLibrary> make(std::string base = "") {
    RemoteLibrary::Tuning tuning;
    tuning.timeout = 1s;
    tuning.retry_wait = 10ms;
    tuning.ca_file = server.pki().ca_file();
    if (base.empty()) base = server.url("/api/parts/{part_num}.stl");
    return std::make_unique<RemoteLibrary>(cache, base, tuning);
  }

  // Sorted because directory order is unspecified. Used to prove that no partial or temporary file
  // remains.
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Guards the script between the test thread and the server's handler threads.
  std::mutex mutex;
  std::map<std::string, std::deque<Reply>> script;
  // After what its handlers use: members go in reverse order, so the server's
  // threads stop before the script they read is freed.
  test::HttpsServer server;
  test::TempDir tmp;
  fs::path cache = tmp / "home/.tessaloom/stl_cache";
  // Collects the library's log lines as "LEVEL logger: message" strings for exact comparison.
  test::LogCapture logs;
};

TEST_F(RemoteLibraryTest, CacheFileIsUsedWhenItReadsAsAnStlAndFetchedAgainOtherwise) {
  set("3001.stl", {{Reply::body, 200, 800}});
  auto lib = make();
  // 134 bytes is exactly one facet: 84 + 50.
  const std::string one_facet = stl_bytes("cached", 134);
  // 600 bytes of 'c' fit no binary STL size, since (600 - 84) / 50 is not whole, and hold no ASCII
  // vertices, so that file is replaced. The one-facet file is kept without a request.
  for (const std::string& cached : {std::string(600, 'c'), one_facet}) {
    const bool stl = cached == one_facet;
    SCOPED_TRACE(stl ? "one facet" : "600 bytes of nothing");
    server.clear_requests();
    logs.clear();
    test::write_file(cache / "3001.stl", cached);
    auto found = lib->find("3001");
    ASSERT_EQ(found.size(), 1u);
    // The result holds the number asked for, the cache path and the file name.
    EXPECT_EQ(found[0], (core::LibraryPart{"3001", cache / "3001.stl", "3001.stl"}));
    if (!stl) {
      EXPECT_EQ(server.count(), 1);
      // The file now holds the server's 800-byte answer, whose header names the requested file.
      EXPECT_EQ(test::read_file(cache / "3001.stl"), stl_bytes("3001.stl", 800));
      EXPECT_THAT(
          logs.lines(),
          ElementsAre("WARNING core.remote_library: Stale/corrupted cache for 3001 (no facets: the size does "
                      "not fit a "
                      "binary STL and the text holds no complete vertex triple), removing and re-downloading",
                      "INFO core.remote_library: Downloading 3001 (attempt 1)…",
                      "INFO core.remote_library: Downloaded 3001 → " + (cache / "3001.stl").string()));
    } else {
      EXPECT_EQ(server.count(), 0);
      EXPECT_EQ(test::read_file(cache / "3001.stl"), one_facet);
      EXPECT_THAT(logs.lines(), ElementsAre("DEBUG core.remote_library: Cache hit: 3001"));
    }
  }
}

TEST_F(RemoteLibraryTest, AsksForTheLowerCasedEncodedNumberAndKeepsTheGivenCase) {
  set("3001a.stl", {{Reply::body, 200, 700}});
  set("30 01é#x.stl", {{Reply::body, 200, 700}});
  auto lib = make();
  // The result keeps the case of the number asked for, while the file name and the request use the
  // lower-cased number.
  EXPECT_THAT(lib->find("3001A"), ElementsAre(core::LibraryPart{"3001A", cache / "3001a.stl", "3001a.stl"}));
  EXPECT_EQ(test::read_file(cache / "3001a.stl"), stl_bytes("3001a.stl", 700));
  auto odd = lib->find("30 01É#X");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].filename, "30 01é#x.stl");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/parts/3001a.stl");
  // The space, the UTF-8 bytes of é (lower-cased from É) and '#' are percent-encoded, so the
  // number stays in one path segment.
  EXPECT_EQ(seen[1].target, "/api/parts/30%2001%C3%A9%23x.stl");
  // No Authorization header is sent to the parts server.
  EXPECT_FALSE(seen[0].headers.count("Authorization"));
}

TEST_F(RemoteLibraryTest, FallsBackToTheBaseNumberEveryTime) {
  set("3020.stl", {{Reply::body, 200, 900}});
  set("3626cpr3650.stl", {{Reply::html}});  // no STL: not kept
  set("3626.stl", {{Reply::body, 200, 900}});
  auto lib = make();
  // 3020p01 gets a 404, then its base number 3020 is found: two requests.
  EXPECT_THAT(lib->find("3020p01"), ElementsAre(core::LibraryPart{"3020", cache / "3020.stl", "3020.stl"}));
  EXPECT_EQ(server.count(), 2);
  EXPECT_EQ(logs.matching("not found").front(),
            "DEBUG core.remote_library: Part 3020p01 not found on server (404)");
  // No memory of absent numbers: the print is asked for again, the base comes from the cache.
  EXPECT_EQ(lib->find("3020p01").at(0).part_num, "3020");
  // The print is requested on both lookups, while the base is requested only once because its file
  // is now cached.
  EXPECT_EQ(server.count("/api/parts/3020p01.stl"), 2);
  EXPECT_EQ(server.count("/api/parts/3020.stl"), 1);

  // The HTML answer for 3626cpr3650 is deleted, and the lookup goes on to the base number 3626.
  EXPECT_EQ(lib->find("3626cpr3650").at(0).part_num, "3626");
  EXPECT_THAT(
      logs.matching("not an STL"),
      ElementsAre("WARNING core.remote_library: Downloaded file for 3626cpr3650 is not an STL (file too "
                  "short for an STL (54 bytes)), removing"));
  // Only the two real STL files stay in the cache.
  EXPECT_THAT(cache_entries(), ElementsAre("3020.stl", "3626.stl"));
}

TEST_F(RemoteLibraryTest, RepeatsOnlyBusyAnswersAndTimeoutsBeforeTheAnswer) {
  struct Case {
    std::string name;
    std::deque<Reply> replies;
    int requests;
    bool found;
    std::vector<std::string> warnings;  // WARNING and ERROR lines, in order
  };
  // Shared start of the timeout warnings; the attempt number and ")" follow.
  const std::string T = "WARNING core.remote_library: Timeout downloading 3001 (attempt ";
  // A 503 is tried up to three times and a stall before the headers up to twice. A 500, or a stall
  // after the body has begun, fails at once. The 10 ms retry wait prints as "0s".
  const Case cases[] = {
      {"busy thrice",
       {{Reply::status, 503}},
       3,
       false,
       {"WARNING core.remote_library: Server busy for 3001, retrying in 0s…",
        "WARNING core.remote_library: Server busy for 3001, retrying in 0s…",
        "WARNING core.remote_library: Server still busy after 3 attempts for 3001"}},
      {"busy, then the file",
       {{Reply::status, 503}, {Reply::body}},
       2,
       true,
       {"WARNING core.remote_library: Server busy for 3001, retrying in 0s…"}},
      // No answer twice: the server, not the part, is the trouble.
      {"silent twice",
       {{Reply::stall_headers}},
       2,
       false,
       {T + "1)", T + "2)",
        "WARNING core.remote_library: Parts server unreachable: No answer from the server within 1 s; no "
        "more "
        "parts are asked for"}},
      {"silent, then the file", {{Reply::stall_headers}, {Reply::body}}, 2, true, {T + "1)"}},
      {"server error",
       {{Reply::status, 500}},
       1,
       false,
       {"WARNING core.remote_library: Unexpected status 500 for 3001"}},
      {"stall in the body",
       {{Reply::stall_body, 200, 5000}},
       1,
       false,
       {"ERROR core.remote_library: Network error downloading 3001: No data from the server for 1 s while "
        "receiving the answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("3001.stl", c.replies);
    server.clear_requests();
    logs.clear();
    // Each case starts with an empty cache and a new library, since a case of repeated silence
    // leaves the library refusing to ask again.
    fs::remove_all(cache);
    auto lib = make();
    EXPECT_EQ(lib->find("3001").size(), c.found ? 1u : 0u);
    EXPECT_EQ(server.count(), c.requests);
    std::vector<std::string> warnings;
    for (auto& l : logs.lines())
      if (l.starts_with("WARNING") || l.starts_with("ERROR")) warnings.push_back(l);
    EXPECT_EQ(warnings, c.warnings);
    // Exactly one "Downloading" line per request, so the log and the server agree on the attempts.
    EXPECT_EQ(logs.matching("Downloading 3001 (attempt").size(), static_cast<size_t>(c.requests));
    // Never a partial or temporary file.
    if (c.found) {
      EXPECT_THAT(cache_entries(), ElementsAre("3001.stl"));
    } else {
      EXPECT_THAT(cache_entries(), IsEmpty());
    }
  }
}

TEST_F(RemoteLibraryTest, RefusedConnectionIsOneAttemptAndAnError) {
  // closed_port supplies a port with no listener.
  auto lib = make("https://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/parts/{part_num}.stl");
  EXPECT_THAT(lib->find("3001"), IsEmpty());
  // A refused connection is not retried: one attempt and one error line.
  auto errors = logs.matching("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0],
              ::testing::StartsWith("ERROR core.remote_library: Network error downloading 3001: "));
  EXPECT_EQ(logs.matching("Downloading 3001 (attempt").size(), 1u);
}

TEST_F(RemoteLibraryTest, PartNumbersThatNameOtherFoldersAreNeverFetched) {
  set("x.stl", {{Reply::body}});
  auto lib = make();
  for (const std::string& p :
       std::vector<std::string>{"../x", "..\\x", "sub/x", "c:x", std::string("x\0y", 3)}) {
    SCOPED_TRACE(p);
    EXPECT_THAT(lib->find(p), IsEmpty());
  }
  EXPECT_EQ(server.count(), 0);
  EXPECT_THAT(cache_entries(), IsEmpty());
  // Nothing was written next to the cache folder either.
  EXPECT_FALSE(fs::exists(cache.parent_path() / "x.stl"));
}

// Lines of the log that name `part` as a whole word ("3003", not "30030").
std::vector<std::string> lines_of(const test::LogCapture& logs, const std::string& part) {
  std::vector<std::string> out;
  for (auto& l : logs.lines()) {
    // Every occurrence is checked, so a line where "30030" comes before a whole "3003" still
    // matches.
    for (auto pos = l.find(part); pos != std::string::npos; pos = l.find(part, pos + 1)) {
      // Any character that is not a letter or digit, such as a space or '.', ends a word.
      auto edge = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
      bool left = pos == 0 || edge(l[pos - 1]);
      bool right = pos + part.size() == l.size() || edge(l[pos + part.size()]);
      if (left && right) {
        out.push_back(l);
        break;
      }
    }
  }
  return out;
}

TEST_F(RemoteLibraryTest, PrefetchKeepsEachNumbersRulesAndLeavesNothingToAsk) {
  struct Case {
    std::string part;
    std::deque<Reply> replies;           // for "{part}.stl"; none: 404
    std::string found_as;                // empty: absent
    std::vector<std::string> requested;  // paths asked for, once each unless listed twice
  };
  // Summed over all rows, the listed paths give the exact number of requests per path. 3005 ends
  // with its 500 and nothing found; 99999 gets a 404 and no base is found for it; ../x is never
  // requested.
  const Case cases[] = {
      {"3001", {{Reply::body}}, "3001", {"3001"}},
      {"3020p01", {}, "3020", {"3020p01", "3020"}},
      {"3020p02", {}, "3020", {"3020p02"}},  // the shared base is fetched once
      {"3003", {{Reply::status, 503}, {Reply::body}}, "3003", {"3003", "3003"}},
      {"3004", {{Reply::stall_headers}, {Reply::body}}, "3004", {"3004", "3004"}},
      {"3005", {{Reply::status, 500}}, "", {"3005"}},
      {"3626cpr3650", {{Reply::html}}, "3626", {"3626cpr3650", "3626c", "3626"}},  // moulded part, then base
      {"4073", {}, "4073", {}},                     // a valid cache file
      {"4074", {{Reply::body}}, "4074", {"4074"}},  // a stale cache file
      {"99999", {}, "", {"99999"}},
      {"../x", {{Reply::body}}, "", {}},
  };
  set("3020.stl", {{Reply::body}});
  set("3626.stl", {{Reply::body}});
  std::vector<std::string> parts;
  std::map<std::string, int> expected;
  for (const auto& c : cases) {
    // Rows without replies stay unscripted, so their own number gets a 404.
    if (!c.replies.empty()) set(c.part + ".stl", c.replies);
    parts.push_back(c.part);
    for (auto& r : c.requested) ++expected["/api/parts/" + r + ".stl"];
  }
  // With the duplicate, 12 numbers are listed but only 11 distinct parts are counted in the
  // progress.
  parts.push_back("3001");  // asked for once however often it is listed
  // stl_bytes makes this 584 bytes with 10 facets, a valid file that needs no request.
  test::write_file(cache / "4073.stl", stl_bytes("4073.stl", 600));
  // 100 bytes fit no STL, so 4074 is fetched again.
  test::write_file(cache / "4074.stl", std::string(100, 'c'));

  auto lib = make();
  std::vector<std::tuple<int, int, std::string>> progress;
  lib->prefetch(parts,
                [&](int done, int total, const std::string& m) { progress.emplace_back(done, total, m); });

  std::map<std::string, int> asked;
  for (auto& r : server.requests()) ++asked[r.path];
  EXPECT_EQ(asked, expected);
  const int total = static_cast<int>(std::size(cases));
  // One progress call before any work and one per distinct part: 12 calls for 11 parts.
  ASSERT_EQ(progress.size(), static_cast<size_t>(total + 1));
  EXPECT_EQ(progress.front(), std::make_tuple(0, total, "Downloading parts… 0/" + std::to_string(total)));
  EXPECT_EQ(progress.back(), std::make_tuple(total, total, "Downloading parts… 11/11"));
  EXPECT_THAT(lines_of(logs, "3003"),
              ElementsAre("INFO core.remote_library: Downloading 3003 (attempt 1)…",
                          "WARNING core.remote_library: Server busy for 3003, retrying in 0s…",
                          "INFO core.remote_library: Downloading 3003 (attempt 2)…",
                          "INFO core.remote_library: Downloaded 3003 → " + (cache / "3003.stl").string()));
  EXPECT_THAT(lines_of(logs, "3004"),
              ElementsAre("INFO core.remote_library: Downloading 3004 (attempt 1)…",
                          "WARNING core.remote_library: Timeout downloading 3004 (attempt 1)",
                          "INFO core.remote_library: Downloading 3004 (attempt 2)…",
                          "INFO core.remote_library: Downloaded 3004 → " + (cache / "3004.stl").string()));
  EXPECT_THAT(
      lines_of(logs, "4074").front(),
      "WARNING core.remote_library: Stale/corrupted cache for 4074 (no facets: the size does not fit a "
      "binary STL and the text holds no complete vertex triple), removing and re-downloading");
  // Only real STLs remain: nothing for 3005, 99999, ../x or the HTML answer, and no temporary
  // files.
  EXPECT_THAT(cache_entries(), ElementsAre("3001.stl", "3003.stl", "3004.stl", "3020.stl", "3626.stl",
                                           "4073.stl", "4074.stl"));

  // The lookups that follow need no request, not even for the absent numbers.
  server.clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto found = lib->find(c.part);
    if (c.found_as.empty()) {
      EXPECT_THAT(found, IsEmpty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].part_num, c.found_as);
      EXPECT_EQ(found[0].path, cache / (c.found_as + ".stl"));
    }
  }
  EXPECT_EQ(server.count(), 0);
}

TEST(RemoteLibraryPrefetch, RunsEightTransfersAtOnceOverReusedConnections) {
  test::HttpsServer server;
  // 16 server threads, more than the client's parallel limit, so the server side never limits the
  // concurrency it observes.
  server.raw().new_task_queue = [] { return new httplib::ThreadPool(16); };
  std::mutex mutex;
  int running = 0, most = 0;
  std::set<int> connections;
  server.get("/api/parts/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      most = std::max(most, ++running);
      // Distinct client ports stand for distinct connections.
      connections.insert(req.remote_port);
    }
    server.wait_unless_stopped(500ms);  // long enough for all connections to come up
    {
      std::lock_guard lock(mutex);
      --running;
    }
    res.set_content(stl_bytes(req.matches[1], 1000), "model/stl");
  });
  server.start();
  test::TempDir tmp;
  RemoteLibrary::Tuning tuning;
  tuning.ca_file = server.pki().ca_file();
  RemoteLibrary lib(tmp / "cache", server.url("/api/parts/{part_num}.stl"), tuning);
  std::vector<std::string> parts;
  for (int i = 0; i < 24; ++i) parts.push_back(std::to_string(10000 + i));
  lib.prefetch(parts);
  EXPECT_EQ(server.count(), 24);
  // The most handlers running at once must reach the client's limit, neither more nor less.
  EXPECT_EQ(most, core::remote_library::PARALLEL_DOWNLOADS);
  // No more ports than parallel transfers, so connections are reused across the 24 downloads.
  EXPECT_LE(connections.size(), static_cast<size_t>(core::remote_library::PARALLEL_DOWNLOADS));
  for (auto& p : parts) EXPECT_TRUE(fs::exists(tmp / "cache" / (p + ".stl"))) << p;
}

// A server that cannot be reached costs one failure, not one wait per part:
// after it the client asks for nothing more, in a prefetch (whose transfers
// under way are dropped) and in single lookups alike, and it can tell which
// parts it never asked about. A 404 is an answer, not a failure.
TEST(RemoteLibraryUnreachable, TheFirstConnectionFailureEndsAllAsking) {
  test::HttpsServer answering;  // 404 for every part
  answering.get("/api/parts/(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  answering.start();
  const test::TestPki stranger;  // a CA that did not sign the server's certificate
  const std::string parts_path = "/api/parts/{part_num}.stl";
  struct Case {
    std::string name;
    std::string base;
    fs::path ca;
    std::string cause;  // empty: the server answers
  };
  // The refused and untrusted cases must stop after the first failure, and the 404 case must ask
  // for every part.
  const Case cases[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(test::closed_port()) + parts_path,
       answering.pki().ca_file(), "Couldn't connect to server"},
      {"certificate not trusted", answering.url(parts_path), stranger.ca_file(), "SSL certificate problem"},
      {"404", answering.url(parts_path), answering.pki().ca_file(), ""},
  };
  std::vector<std::string> parts;
  for (int i = 0; i < 30; ++i) parts.push_back(std::to_string(20000 + i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs once with a prefetch before the lookups and once with lookups alone.
    for (const bool prefetch : {true, false}) {
      SCOPED_TRACE(prefetch ? "prefetch" : "one by one");
      test::LogCapture logs;
      test::TempDir tmp;
      RemoteLibrary::Tuning tuning;
      tuning.timeout = 2s;
      tuning.ca_file = c.ca;
      RemoteLibrary lib(tmp / "cache", c.base, tuning);
      if (prefetch) lib.prefetch(parts);
      for (const auto& p : parts) EXPECT_THAT(lib.find(p), IsEmpty());
      // All test numbers run from 20000 to 20029, so "Downloading 2" matches exactly their attempt
      // lines.
      const auto attempts = logs.matching("Downloading 2").size();
      if (c.cause.empty()) {
        EXPECT_EQ(attempts, parts.size());
        // A 404 does not make the server unreachable, and every part counts as asked.
        EXPECT_FALSE(lib.unreachable());
        EXPECT_FALSE(lib.not_asked(parts.back()));
        continue;
      }
      ASSERT_TRUE(lib.unreachable());
      // unreachable() holds the failure message, which names the cause.
      EXPECT_THAT(*lib.unreachable(), ::testing::HasSubstr(c.cause));
      // The transfers that a prefetch had under way at once, or the one lookup.
      EXPECT_LE(attempts, prefetch ? static_cast<size_t>(core::remote_library::PARALLEL_DOWNLOADS) : 1u);
      EXPECT_GE(attempts, 1u);
      EXPECT_THAT(logs.matching("Parts server unreachable: "), ::testing::SizeIs(1));
      // Both ends of the list count as not asked; a request that got no answer does not count as
      // asked.
      EXPECT_TRUE(lib.not_asked(parts.front()));
      EXPECT_TRUE(lib.not_asked(parts.back()));
    }
  }
  // Each of the 30 parts is requested once per mode, and only in the 404 case.
  EXPECT_EQ(answering.count(), static_cast<int>(2 * parts.size()));  // only from the 404 case
}

// A server that goes away during a run: what it answered stays answered.
TEST(RemoteLibraryUnreachable, PartsAnsweredBeforeTheFailureCountAsAsked) {
  test::HttpsServer server;
  server.get("/api/parts/(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  test::TempDir tmp;
  RemoteLibrary::Tuning tuning;
  tuning.ca_file = server.pki().ca_file();
  RemoteLibrary lib(tmp / "cache", server.url("/api/parts/{part_num}.stl"), tuning);
  // Both the print and its base get 404 answers before the server stops.
  EXPECT_THAT(lib.find("3020p01"), IsEmpty());  // 3020p01 and its base 3020: 404
  server.stop();
  EXPECT_THAT(lib.find("3001"), IsEmpty());
  ASSERT_TRUE(lib.unreachable());
  EXPECT_FALSE(lib.not_asked("3020p01"));
  EXPECT_FALSE(lib.not_asked("3020"));
  // 3001 failed after the stop, so it was never answered.
  EXPECT_TRUE(lib.not_asked("3001"));
  EXPECT_TRUE(lib.not_asked("3020p02"));  // its own number was never asked for
}

TEST(RemoteLibrarySetup, OldTemporaryFilesOfKilledRunsAreSwept) {
  test::TempDir tmp;
  const fs::path cache = tmp / "cache";
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    std::chrono::minutes age;
    bool kept;
  };
  // At 61 minutes a temporary STL file counts as old and is swept, at 5 minutes it does not.
  // Finished files and names without the .stl temporary pattern stay at any age.
  const Case cases[] = {
      {"3001.stl.tmp-AbC123", 61min, false},
      {"3002.stl.tmp-AbC123", 5min, true},  // perhaps being written by another run
      {"3003.stl", 600min, true},
      {"notes.tmp-AbC123", 600min, true},
  };
  for (auto& c : cases) {
    test::write_file(cache / c.name, "x");
    // Backdates each file's modification time, which the sweep reads.
    fs::last_write_time(cache / c.name, now - c.age);
  }
  // Construction alone runs the sweep.
  RemoteLibrary lib(cache, "https://h/{part_num}");
  for (auto& c : cases) EXPECT_EQ(fs::exists(cache / c.name), c.kept) << c.name;
}

TEST(RemoteLibrarySetup, ServerAddressAndCacheFolder) {
  test::TempDir tmp;
  setenv("HOME", (tmp / "home").c_str(), 1);
  setenv("TESSALOOM_PARTS_SERVER", "https://parts.example:8443/", 1);
  // The trailing slash is dropped before the fixed parts path with its {part_num} placeholder is
  // appended.
  EXPECT_EQ(core::remote_library::configured_base_url(), "https://parts.example:8443/api/parts/{part_num}.stl");
  core::RemoteLibrary lib;
  EXPECT_EQ(lib.base_url, "https://parts.example:8443/api/parts/{part_num}.stl");
  EXPECT_EQ(lib.cache_dir, tmp / "home/.tessaloom/stl_cache");
  EXPECT_TRUE(fs::is_directory(lib.cache_dir));
  // The cache path uses the lower-cased number.
  EXPECT_EQ(lib._cache_path("3001A"), lib.cache_dir / "3001a.stl");

  setenv("TESSALOOM_PARTS_SERVER", "http://parts.example", 1);
  // A plain http address is refused.
  EXPECT_THROW(core::RemoteLibrary(), core::Error);
  unsetenv("TESSALOOM_PARTS_SERVER");
  // Runs only when the build has no compiled-in parts server host.
  if (*core::config::PARTS_SERVER_HOST == '\0') {
    try {
      core::RemoteLibrary unconfigured(tmp / "c");
      ADD_FAILURE() << "constructed without a server";
    } catch (const core::Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("No parts server is configured"));
    }
    // A failed construction creates no cache folder.
    EXPECT_FALSE(fs::exists(tmp / "c"));
  }
  // A cache folder that cannot be created fails the construction.
  test::write_file(tmp / "file", "x");
  // A regular file in the path makes creating the folder fail, and the constructor throws
  // core::Error.
  EXPECT_THROW(core::RemoteLibrary(tmp / "file/cache", "https://h/{part_num}"), core::Error);
}

}  // namespace
}  // namespace tessaloom
