// The parts server client against servers that misbehave: answers that are
// no STL, bodies that break off, run long or come too slowly, redirects to
// http, a cache that cannot be written, servers that never answer. Nothing of
// such an answer may stay in the cache, and each part says why it was not
// downloaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <map>

#include "core/sources/remote_library.h"
#include "https_server.h"
#include "silent_server.h"
#include "stl_fixture.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::RemoteLibrary;
using ::testing::IsEmpty;

using Clock = std::chrono::steady_clock;

// What a hotel or train network answers to any address before sign-in.
std::string portal_page() {
  std::string page = "<!DOCTYPE html><html><head><title>Sign in to the network</title></head><body>";
  page.resize(1379 - 14, ' ');
  return page + "</body></html>";
}

std::string stl_of(std::size_t facets) {
  return test::binary_stl(std::vector<test::StlFacet>(facets, {0, 0, 0, 1, 0, 0, 0, 1, 0}));
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// Files may not grow past `bytes` while it lives: a full volume, as far as
// the writer can tell (the write fails with EFBIG instead of ENOSPC).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

class RemoteLibraryFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server writes on after the client hung up in some cases.
    ::signal(SIGPIPE, SIG_IGN);
    server.get("/api/parts/(.*)\\.stl", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(httplib::Response&)> answer;
      {
        std::lock_guard lock(mutex);
        auto it = answers.find(req.matches[1].str());
        if (it != answers.end()) answer = it->second;
      }
      if (answer) {
        answer(res);
      } else {
        res.status = 404;
      }
    });
    server.start();
  }

  // One byte every `every` until the client goes away or the server stops.
  httplib::ContentProviderWithoutLength trickle(std::chrono::milliseconds every) {
    return [this, every](size_t, httplib::DataSink& sink) {
      server.wait_unless_stopped(every);
      return sink.write("s", 1);
    };
  }

  RemoteLibrary::Tuning tuning() const {
    RemoteLibrary::Tuning t;
    t.timeout = 1s;
    t.retry_wait = 10ms;
    t.ca_file = server.pki().ca_file();
    return t;
  }

  std::mutex mutex;
  std::map<std::string, std::function<void(httplib::Response&)>> answers;
  // After what its handlers use: members go in reverse order, so the server's
  // threads stop before the answers they read are freed.
  test::HttpsServer server;
  test::TempDir tmp;
};

TEST_F(RemoteLibraryFailures, WhatIsNotACompleteStlIsNeitherCachedNorMissingButNotDownloaded) {
  answers["html"] = [](httplib::Response& res) { res.set_content(portal_page(), "text/html"); };
  answers["long"] = [](httplib::Response& res) {
    // Content-Length 600, then the whole file: the client takes 600 bytes.
    res.set_content_provider(600, "model/stl", [](size_t offset, size_t, httplib::DataSink& sink) {
      const std::string stl = stl_of(100);
      if (offset == 0) sink.write(stl.data(), stl.size());
      return true;
    });
  };
  answers["cut"] = [](httplib::Response& res) {
    const std::string stl = stl_of(100);  // 5,084 bytes
    res.set_content_provider(stl.size(), "model/stl", [stl](size_t, size_t, httplib::DataSink& sink) {
      sink.write(stl.data(), 2000);
      return false;  // the connection closes
    });
  };
  answers["cutchunk"] = [](httplib::Response& res) {
    res.set_chunked_content_provider("model/stl", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) return false;  // closes without the last chunk
      const std::string stl = stl_of(100);
      sink.write(stl.data(), 2000);
      return true;
    });
  };
  answers["big"] = [](httplib::Response& res) { res.set_content(stl_of(20'001), "model/stl"); };
  answers["bigchunk"] = [](httplib::Response& res) {
    res.set_chunked_content_provider("model/stl", [](size_t, httplib::DataSink& sink) {
      return sink.write(std::string(64 * 1024, 's').data(), 64 * 1024);
    });
  };
  answers["slow"] = [this](httplib::Response& res) {
    res.set_chunked_content_provider("model/stl", trickle(100ms));
  };
  answers["late"] = answers["slow"];
  answers["tohttp"] = [this](httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/api/parts/x.stl");
  };
  answers["err500"] = [](httplib::Response& res) { res.status = 500; };
  answers["full"] = [](httplib::Response& res) { res.set_content(stl_of(400), "model/stl"); };

  const fs::path cache = tmp / "cache";
  struct Case {
    std::string part;
    std::string failure;  // what find_failure gives (its start for "full")
    std::function<void(RemoteLibrary::Tuning&)> tune;
  };
  const Case cases[] = {
      {"html",
       "the server's answer is not an STL (text/html): no facets: the size does not fit a binary STL and the "
       "text holds no complete vertex triple"},
      {"long",
       "the server's answer is not an STL (model/stl): no facets: the size does not fit a binary STL and the "
       "text holds no complete vertex triple"},
      {"cut", "the server's answer broke off after 2,000 of 5,084 bytes"},
      {"cutchunk", "the server's answer broke off after 2,000 bytes"},
      {"big", "the server's answer is larger than 1 MB", [](auto& t) { t.max_download_bytes = 1'000'000; }},
      {"bigchunk", "the server's answer is larger than 1 MB",
       [](auto& t) { t.max_download_bytes = 1'000'000; }},
      {"slow", "the server's answer came slower than 1 KB/s for 1 s", [](auto& t) { t.low_speed_time = 1s; }},
      {"late", "the server's answer was not complete within 1.5 s",
       [](auto& t) {
         t.low_speed_limit = 1;
         t.deadline = 1500ms;
       }},
      {"tohttp", "the server redirected to an address that is not https: http://127.0.0.1:" +
                     std::to_string(server.port()) + "/api/parts/x.stl"},
      {"err500", "the server answered HTTP status 500 Internal Server Error"},
      {"full", "could not write the server's answer: File too large: '" + (cache / "full.stl.tmp-").string()},
  };
  for (const auto& c : cases) {
    for (const bool prefetch : {true, false}) {
      SCOPED_TRACE(c.part + (prefetch ? ", prefetch" : ", one by one"));
      fs::remove_all(cache);
      server.clear_requests();
      test::LogCapture logs;
      RemoteLibrary::Tuning t = tuning();
      if (c.tune) c.tune(t);
      RemoteLibrary lib(cache, server.url("/api/parts/{part_num}.stl"), t);
      const auto start = Clock::now();
      {
        std::optional<FileSizeLimit> limit;
        if (c.part == "full") limit.emplace(1000);
        if (prefetch) lib.prefetch({c.part});
        EXPECT_THAT(lib.find(c.part), IsEmpty());
      }
      EXPECT_LT(Clock::now() - start, 30s);  // a stuck transfer would hang here
      EXPECT_THAT(lib.find_failure(c.part), ::testing::StartsWith(c.failure));
      if (c.part != "full") EXPECT_EQ(lib.find_failure(c.part), c.failure);
      EXPECT_THAT(files_in(cache), IsEmpty());  // neither the file nor its temporary file
      EXPECT_FALSE(lib.unreachable());
      EXPECT_FALSE(lib.not_asked(c.part));
      // Asked once: a part that failed is not asked for again.
      EXPECT_THAT(lib.find(c.part), IsEmpty());
      EXPECT_EQ(server.count("/api/parts/" + c.part + ".stl"), 1);
      EXPECT_THAT(logs.matching("Downloaded " + c.part), IsEmpty());
    }
  }
}

TEST_F(RemoteLibraryFailures, ACacheFileThatIsNoStlIsDroppedAndFetchedAgain) {
  const std::string stl = stl_of(1);  // 134 bytes, the smallest STL there is
  answers["3001"] = [stl](httplib::Response& res) { res.set_content(stl, "model/stl"); };
  const fs::path cache = tmp / "cache";
  struct Case {
    std::string name;
    std::string cached;
    bool fetched;
  };
  const Case cases[] = {
      {"a captive portal's page saved by an older version", portal_page(), true},
      {"the first 600 bytes of a binary STL", stl_of(100).substr(0, 600), true},
      {"a one-facet STL", stl, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    test::write_file(cache / "3001.stl", c.cached);
    RemoteLibrary lib(cache, server.url("/api/parts/{part_num}.stl"), tuning());
    EXPECT_THAT(lib.find("3001"),
                ::testing::ElementsAre(core::LibraryPart{"3001", cache / "3001.stl", "3001.stl"}));
    EXPECT_EQ(server.count(), c.fetched ? 1 : 0);
    EXPECT_EQ(test::read_file(cache / "3001.stl"), stl);
    EXPECT_THAT(files_in(cache), ::testing::ElementsAre("3001.stl"));
  }
}

// A server that takes the connection and then says nothing costs one
// time-out and one repetition for the whole run, not two per part; after it
// no part is asked for.
TEST(RemoteLibrarySilentServer, IsUnreachableAfterOneTimeoutAndOneRepetition) {
  test::SilentServer no_tls;
  test::HttpsServer no_answer;
  // Every waiting handler keeps its thread: enough of them that the TLS
  // handshakes of later requests never wait for one.
  no_answer.raw().new_task_queue = [] { return new httplib::ThreadPool(64); };
  no_answer.get("/api/parts/(.*)", [&](const httplib::Request&, httplib::Response& res) {
    no_answer.wait_unless_stopped(60s);
    res.status = 404;
  });
  no_answer.start();
  struct Case {
    std::string name;
    std::string base;
    std::string cause;
  };
  const Case cases[] = {
      {"accepts, never speaks TLS", no_tls.url("/api/parts/{part_num}.stl"), "SSL connection timeout"},
      {"TLS, never answers", no_answer.url("/api/parts/{part_num}.stl"),
       "No answer from the server within 1 s"},
  };
  std::vector<std::string> parts;
  for (int i = 0; i < 10; ++i) parts.push_back(std::to_string(3001 + i));
  for (const auto& c : cases) {
    for (const bool prefetch : {true, false}) {
      SCOPED_TRACE(c.name + (prefetch ? ", prefetch" : ", one by one"));
      test::TempDir tmp;
      test::LogCapture logs;
      RemoteLibrary::Tuning tuning;
      tuning.timeout = 1s;
      tuning.retry_wait = 10ms;
      tuning.ca_file = no_answer.pki().ca_file();
      RemoteLibrary lib(tmp / "cache", c.base, tuning);
      const auto start = Clock::now();
      if (prefetch) lib.prefetch(parts);
      for (const auto& p : parts) EXPECT_THAT(lib.find(p), IsEmpty());
      // Two time-outs of a second in a row; one pair per part would take 20 s.
      EXPECT_LT(Clock::now() - start, 8s);
      ASSERT_TRUE(lib.unreachable());
      EXPECT_THAT(*lib.unreachable(), ::testing::HasSubstr(c.cause));
      const auto attempts = logs.matching("Downloading 30").size();
      if (prefetch) {
        // The transfers under way at once, each with its repetition.
        EXPECT_LE(attempts, 2u * core::remote_library::PARALLEL_DOWNLOADS + 2u);
      } else {
        EXPECT_EQ(attempts, 2u);
        EXPECT_EQ(logs.matching("Downloading 3001 (attempt 2)").size(), 1u);
      }
      EXPECT_TRUE(lib.not_asked(parts.back()));
      EXPECT_EQ(lib.find_failure(parts.front()), "");
      EXPECT_THAT(files_in(tmp / "cache"), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace tessaloom
