// HTTPS servers on 127.0.0.1 for the tests: a CA and a server certificate made
// at test time, a cpp-httplib SSLServer on a free port in its own thread.
//
//   test::HttpsServer server;
//   server.get("/api/parts/(.*)", [](const httplib::Request& req, httplib::Response& res) { ... });
//   server.start();
//   client.get(server.url("/api/parts/3001.stl"));
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tessaloom::test {

// A certificate authority and one server certificate it signed, valid for
// 127.0.0.1 and localhost, written as PEM files into a folder of its own.
class TestPki {
 public:
  TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // One set shared by all servers of the process.
  static const TestPki& shared();

  const std::filesystem::path& ca_file() const { return ca_file_; }  // the CA certificate (the "bundle")
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_file_, cert_file_, key_file_;
};

// One request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string target;  // raw path and query, still percent-encoded
  std::string path;    // decoded path
  httplib::Headers headers;
};

class HttpsServer {
 public:
  using Handler = httplib::Server::Handler;

  explicit HttpsServer(const TestPki& pki = TestPki::shared());
  ~HttpsServer();  // stops the server
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Register handlers before start(). `pattern` is a regular expression over
  // the decoded path.
  HttpsServer& get(const std::string& pattern, Handler handler);
  // Binds 127.0.0.1 on a free port and serves in a thread.
  void start();
  // Stops serving; pending waits in handlers (wait_unless_stopped) end at once.
  void stop();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;
  const TestPki& pki() const { return pki_; }

  // Every request received so far, in order (recorded before its handler runs).
  std::vector<SeenRequest> requests() const;
  // Number of requests whose decoded path equals `path` (all requests when empty).
  int count(const std::string& path = "") const;
  void clear_requests();

  // For handlers that stall: sleeps for `d`, or less when the server stops.
  void wait_unless_stopped(std::chrono::milliseconds d);

  httplib::SSLServer& raw() { return server_; }

 private:
  const TestPki& pki_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<SeenRequest> requests_;
};

// A 127.0.0.1 port on which nothing listens (connections are refused).
int closed_port();

}  // namespace tessaloom::test
