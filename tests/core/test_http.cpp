/*
 * Runs the HTTPS client against a local test server whose handlers play each behaviour the client
 * must tell apart: success, redirects, error statuses, stalls, slow and cut bodies, and a
 * certificate it does not trust. Each fixture's SetUp registers its routes on its own HttpsServer
 * and starts it, and each test then builds a Client from fast_options so that stalls trip within
 * about a second. Failures are checked through HttpError's kind, timed_out flag, status, reason
 * and message text. The download fixture checks validators, resuming, progress and what is left in
 * the body file, and two free tests cover path-segment encoding and the choice of CA bundle.
 */
#include "core/net/http.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "https_server.h"

namespace tessaloom {
namespace {

using core::http::Client;
using core::http::FailureKind;
using core::http::HttpError;
using namespace std::chrono_literals;

// Sent as the Authorization header, so tests can see it reach the server and check that no error
// message ever repeats it.
constexpr const char* KEY = "key-SECRET-123";

// Trusts only the test server's own CA, so a server signed by another authority is refused at the
// handshake. The one-second connect and idle timeouts make the stall handlers, which wait up to 5
// s, fail the client long before they would answer.
core::http::Options fast_options(const test::HttpsServer& server) {
  core::http::Options o;
  o.ca_file = server.pki().ca_file();
  o.connect_timeout = 1s;
  o.idle_timeout = 1s;
  return o;
}

// A server with every behaviour the client must tell apart.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server;
    s.get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      // 300,000 bytes followed by the Authorization header the server received, so the tail of the
      // body shows exactly which header arrived.
      res.set_content(std::string(300'000, 'x') + req.get_header_value("Authorization"), "model/stl");
    });
    s.get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error": "no such part"})", "application/json");
    });
    s.get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
    // The redirect carries a body of its own; the client must drop it and return only what /ok
    // sends.
    s.get("/old", [&s](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", s.url("/ok"));
      res.set_content("moved", "text/plain");
    });
    // The target is plain http on the same port, which the client must refuse to follow.
    s.get("/to-http", [&s](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(s.port()) + "/ok");
    });
    // Redirects to itself with no end, so the client has to give up by itself; the test expects
    // FailureKind::other.
    s.get("/loop", [&s](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", s.url("/loop"));
    });
    s.get("/stall-headers", [&s](const httplib::Request&, httplib::Response& res) {
      // Waits up to 5 s, or until the server stops, before any headers go out, which is well past
      // the 1 s idle timeout.
      s.wait_unless_stopped(5s);
      res.set_content("late", "text/plain");
    });
    s.get("/stall-body", [&s](const httplib::Request&, httplib::Response& res) {
      // Announces 1,000 bytes and writes 100 on the first call, then stalls. The client has
      // headers and part of a body when the idle timeout fires, so the failure is body_failed with
      // timed_out set.
      res.set_content_provider(1000, "model/stl", [&s](size_t offset, size_t, httplib::DataSink& sink) {
        // Later calls return false and end the stream.
        if (offset > 0) return false;
        sink.write(std::string(100, 'a').data(), 100);
        s.wait_unless_stopped(5s);
        return false;
      });
    });
    // Five bytes, one every 300 ms: slow, but never a pause of a second.
    s.get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 5) {
          sink.done();
          return true;
        }
        // 300 ms between bytes stays under the 1 s idle timeout, so the whole transfer succeeds
        // even though it takes about 1.5 s.
        std::this_thread::sleep_for(300ms);
        sink.write("t", 1);
        return true;
      });
    });
    // Announces 1,000 bytes, sends 100 and closes the connection.
    s.get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "model/stl", [](size_t, size_t, httplib::DataSink& sink) {
        // Returning false after the first 100 bytes ends the stream 900 bytes short of the
        // announced length.
        sink.write(std::string(100, 'c').data(), 100);
        return false;
      });
    });
    // One byte every 100 ms until the client goes away.
    s.get("/endless-trickle", [&s](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&s](size_t, httplib::DataSink& sink) {
        // Each pass waits 100 ms; returning the write's result ends the loop once a write fails
        // after the client has hung up.
        s.wait_unless_stopped(100ms);
        return sink.write("t", 1);
      });
    });
    // Started only after every route is registered.
    s.start();
  }

  test::HttpsServer server;
};

TEST_F(HttpTest, ReturnsWholeBodyAndSendsOnlyTheGivenHeader) {
  Client client(fast_options(server));
  // The only header passed; the echo at the end of the body proves it arrived unchanged.
  auto res = client.get(server.url("/ok"), {std::string("Authorization: key ") + KEY});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.reason, "OK");
  EXPECT_EQ(res.body, std::string(300'000, 'x') + "key " + KEY);

  // A redirect is followed and its own body is not part of the answer.
  auto moved = client.get(server.url("/old"));
  EXPECT_EQ(moved.body, std::string(300'000, 'x'));
  // The log holds the first /ok request and then both hops of the redirect, which makes three
  // entries: /old followed by /ok.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, "/old");
  EXPECT_EQ(seen[2].path, "/ok");
}

TEST_F(HttpTest, SlowButSteadyBodyIsNoTimeout) {
  Client client(fast_options(server));
  // Five bytes over about 1.5 s, with no gap as long as the idle timeout.
  EXPECT_EQ(client.get(server.url("/trickle")).body, "ttttt");
}

TEST_F(HttpTest, FailuresAreTyped) {
  test::TestPki other_pki;
  // Uses a PKI of its own, so fast_options, which trusts only the main server's CA, must refuse
  // it.
  test::HttpsServer untrusted(other_pki);
  untrusted.get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "a/b"); });
  untrusted.start();

  struct Case {
    std::string url;
    FailureKind kind;
    bool timed_out;
    long status;
    std::string reason;
  };
  // Only the two status cases carry a status and a reason phrase. The stalls are told apart by
  // when they stop: before any header arrives, or partway through the body. A closed port and an
  // untrusted certificate both count as no_connection.
  const Case cases[] = {
      {server.url("/missing"), FailureKind::status, false, 404, "Not Found"},
      {server.url("/teapot"), FailureKind::status, false, 418, "I'm a teapot"},
      {server.url("/stall-headers"), FailureKind::timeout_before_response, true, 0, ""},
      {server.url("/stall-body"), FailureKind::body_failed, true, 0, ""},
      {"https://127.0.0.1:" + std::to_string(test::closed_port()) + "/ok", FailureKind::no_connection, false,
       0, ""},
      {untrusted.url("/ok"), FailureKind::no_connection, false, 0, ""},
      {server.url("/to-http"), FailureKind::other, false, 0, ""},
      {server.url("/loop"), FailureKind::other, false, 0, ""},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/ok", FailureKind::other, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new Client for each case, so no connection is carried from one case to the next.
    Client client(fast_options(server));
    try {
      client.get(c.url, {std::string("Authorization: key ") + KEY});
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.timed_out(), c.timed_out) << e.what();
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_NE(std::string(e.what()), "");
      // The key must not leak into the message, even for failures that happen after the header was
      // sent.
      EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos);
    }
  }
  EXPECT_EQ(untrusted.count(), 0);  // refused during the handshake
}

TEST_F(HttpTest, BodyStreamedToAFile) {
  test::TempDir tmp;
  Client client(fast_options(server));
  // With a body file the body is streamed there; res.body stays empty while body_bytes and
  // content_type still describe what came.
  auto res = client.get(server.url("/ok"), {}, tmp / "body");
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.body_bytes, 300'000u);
  EXPECT_EQ(res.content_type, "model/stl");
  EXPECT_EQ(test::read_file(tmp / "body"), std::string(300'000, 'x'));
}

TEST_F(HttpTest, LimitsAndBrokenBodiesAreTypedFailures) {
  ::signal(SIGPIPE, SIG_IGN);  // the server writes on after the client has hung up
  test::TempDir tmp;
  struct Case {
    std::string path;
    // Adjusts the options for one case; an empty function leaves fast_options as it is, which the
    // check before the call relies on.
    std::function<void(core::http::Options&)> tune;
    FailureKind kind;
    bool timed_out;
    std::string message;
    // Empty for every case except write_failed, which points into a folder that does not exist.
    std::filesystem::path body_file = {};
  };
  const std::string port = std::to_string(server.port());
  // Messages print numbers with thousands separators and plain units. For example, max_body_bytes
  // 1000 reads "1,000 bytes", low_speed_limit 1000 over 1s reads "1 KB/s for 1 s", and a deadline
  // of 500ms reads "0.5 s". The /trickle case fails because its five bytes take about 1.5 s, three
  // times the deadline.
  const Case cases[] = {
      {"/ok", [](auto& o) { o.max_body_bytes = 1000; }, FailureKind::too_large, false,
       "The server's answer is larger than 1,000 bytes"},
      {"/endless-trickle", [](auto& o) { o.max_body_bytes = 3; }, FailureKind::too_large, false,
       "The server's answer is larger than 3 bytes"},
      {"/cut", {}, FailureKind::body_failed, false, "The server's answer broke off after 100 of 1,000 bytes"},
      {"/endless-trickle",
       [](auto& o) {
         // The endless trickle gives about 10 bytes a second, far below 1,000, so one second at
         // that pace fails the body with timed_out set.
         o.low_speed_limit = 1000;
         o.low_speed_time = 1s;
       },
       FailureKind::body_failed, true, "The server's answer came slower than 1 KB/s for 1 s"},
      {"/trickle", [](auto& o) { o.deadline = 500ms; }, FailureKind::body_failed, true,
       "The server's answer was not complete within 0.5 s"},
      {"/to-http",
       {},
       FailureKind::other,
       false,
       "The server redirected to an address that is not https: http://127.0.0.1:" + port + "/ok"},
      {"/ok",
       {},
       FailureKind::write_failed,
       false,
       "Could not write the server's answer: No such file or directory: '" +
           (tmp / "no/such/folder").string() + "'",
       tmp / "no/such/folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto options = fast_options(server);
    if (c.tune) c.tune(options);
    Client client(options);
    try {
      client.get(server.url(c.path), {}, c.body_file);
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.timed_out(), c.timed_out);
      // The whole text is compared, not just a prefix.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// A file of 10,000 bytes with its validators: 304 to a matching
// If-None-Match, a part to a Range (cpp-httplib answers it); and an answer
// that is a part nobody asked for.
class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cycles a to z, so every offset holds a known byte and a resume joined at the wrong place
    // would give different file contents.
    for (int i = 0; i < 10'000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    server.get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      // The validators go out on every answer, including the 304, so a not-modified result can
      // still report its ETag.
      res.set_header("ETag", "\"e1\"");
      res.set_header("Last-Modified", "Wed, 01 May 2024 10:00:00 GMT");
      if (req.get_header_value("If-None-Match") == "\"e1\"") {
        res.status = 304;
        return;
      }
      // With set_content, cpp-httplib itself answers a Range request with 206 and the requested
      // part.
      res.set_content(content, "application/zip");
    });
    server.get("/unasked-part", [](const httplib::Request&, httplib::Response& res) {
      // A 206 sent to a request that asked for no range.
      res.status = 206;
      res.set_header("Content-Range", "bytes 5-9/10");
      res.set_content("56789", "application/zip");
    });
    server.get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // An ETag on a body that breaks off, so the test can check that the headers still reach the
      // caller.
      res.set_header("ETag", "\"c1\"");
      res.set_content_provider(1000, "model/stl", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write(std::string(100, 'c').data(), 100);
        return false;
      });
    });
    server.start();
  }

  std::string content;
  test::HttpsServer server;
  test::TempDir tmp;
  // Declared after tmp, so tmp is already built when this path is made from it.
  std::filesystem::path file = tmp / "file.zip";
};

TEST_F(HttpDownload, WholeFileWithProgressAndValidators) {
  Client client(fast_options(server));
  core::http::Download request;
  request.body_file = file;
  std::uintmax_t done = 0, total = 0, calls = 0;
  request.progress = [&](std::uintmax_t d, std::uintmax_t t) {
    // Progress must never go backwards; the last call must report the whole 10,000 bytes.
    EXPECT_GE(d, done);
    done = d, total = t, ++calls;
  };
  auto res = client.download(server.url("/file"), request);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.etag, "\"e1\"");
  EXPECT_EQ(res.last_modified, "Wed, 01 May 2024 10:00:00 GMT");
  EXPECT_EQ(res.resumed_from, 0u);
  EXPECT_EQ(test::read_file(file), content);
  EXPECT_GE(calls, 1u);
  EXPECT_EQ(done, 10'000u);
  EXPECT_EQ(total, 10'000u);
}

TEST_F(HttpDownload, ResumedWhereThePartEndsAndBoundedAsAWhole) {
  Client client(fast_options(server));
  // The first 4,000 bytes are already on disk, so only a Range request for the rest should go out.
  test::write_file(file, content.substr(0, 4000));
  core::http::Download request;
  request.body_file = file;
  request.resume_from = 4000;
  std::uintmax_t done = 0, total = 0;
  request.progress = [&](std::uintmax_t d, std::uintmax_t t) { done = d, total = t; };
  auto res = client.download(server.url("/file"), request);
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.resumed_from, 4000u);
  // body_bytes counts only the 6,000 bytes of this answer, while progress reports the file as a
  // whole: 4,000 + 6,000 = 10,000.
  EXPECT_EQ(res.body_bytes, 6000u);
  EXPECT_EQ(test::read_file(file), content);
  EXPECT_EQ(done, 10'000u);
  EXPECT_EQ(total, 10'000u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.find("Range")->second, "bytes=4000-");

  // The limit counts the part already in the file.
  auto bounded = fast_options(server);
  // 4,000 bytes already on disk plus 6,000 still to come makes 10,000, which is over 9,000, so the
  // download fails as too_large even though this answer alone would be only 6,000.
  bounded.max_body_bytes = 9000;
  Client small(bounded);
  // Cuts the file back to 4,000 bytes, because the download above completed it.
  test::write_file(file, content.substr(0, 4000));
  try {
    small.download(server.url("/file"), request);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), FailureKind::too_large) << e.what();
  }
}

TEST_F(HttpDownload, NotModifiedLeavesTheFileAndIsAFailureUnlessAccepted) {
  Client client(fast_options(server));
  test::write_file(file, "kept");
  core::http::Download request;
  request.body_file = file;
  // Matches the server's ETag, so the answer is a 304 with no body.
  request.headers = {"If-None-Match: \"e1\""};
  try {
    client.download(server.url("/file"), request);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), FailureKind::status);
    EXPECT_EQ(e.status(), 304);
  }
  // Once a 304 is accepted it is a result rather than a failure, and the file keeps its old
  // contents.
  request.accept_not_modified = true;
  auto res = client.download(server.url("/file"), request);
  EXPECT_EQ(res.status, 304);
  EXPECT_EQ(res.etag, "\"e1\"");
  EXPECT_EQ(test::read_file(file), "kept");
}

TEST_F(HttpDownload, APartNotAskedForFailsAndABrokenBodyStillGivesItsHeaders) {
  Client client(fast_options(server));
  {
    test::write_file(file, "abc");
    core::http::Download request;
    request.body_file = file;
    try {
      client.download(server.url("/unasked-part"), request);
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), FailureKind::other) << e.what();
    }
    // A refused answer leaves the existing file as it was.
    EXPECT_EQ(test::read_file(file), "abc");
  }

  core::http::Response head;
  core::http::Download request;
  request.body_file = file;
  // Receives the headers before the body arrives, so they are still there after the download
  // throws.
  request.head = &head;
  EXPECT_THROW(client.download(server.url("/cut"), request), HttpError);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.etag, "\"c1\"");
  // The 100 bytes that did arrive stay in the file.
  EXPECT_EQ(test::read_file(file), std::string(100, 'c'));
}

TEST(HttpEncode, EncodesOnePathSegment) {
  // Unreserved characters pass through, and everything else is percent-encoded byte by byte, so é
  // becomes its two UTF-8 bytes. Only the exact segments "." and ".." are encoded, because those
  // alone are dot segments in a URL path; "..." passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"75344-1", "75344-1"},
      {"3001a.stl", "3001a.stl"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d#e%é+&=", "a%20b%2Fc%3Fd%23e%25%C3%A9%2B%26%3D"},
      {"..\\x:y", "..%5Cx%3Ay"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::http::encode_path_segment(in), out) << in;
}

TEST(HttpCaBundle, EnvironmentOverridesTheShippedBundle) {
  // Cleared at the start and again at the end, so neither this test nor the ones after it see a
  // leftover value.
  unsetenv("TESSALOOM_CA_BUNDLE");
  auto shipped = core::http::default_ca_bundle();
  EXPECT_EQ(shipped.filename(), "ca-certificates.crt");
  EXPECT_TRUE(std::filesystem::is_regular_file(shipped)) << shipped;
  setenv("TESSALOOM_CA_BUNDLE", "/tmp/other.pem", 1);
  EXPECT_EQ(core::http::default_ca_bundle(), "/tmp/other.pem");
  unsetenv("TESSALOOM_CA_BUNDLE");
}

}  // namespace
}  // namespace tessaloom
