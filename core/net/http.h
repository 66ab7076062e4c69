// The one HTTPS client of the program (libcurl): GET with optional headers,
// verification against one CA file only, a connect time-out and an exact
// "no data for N seconds" time-out, optional limits on speed, duration and
// size, redirects (https only), the body in memory or streamed to a file, and
// failures that say in which phase they happened. Large files come through
// download(): resumed where a broken one ended, conditional (304), with progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/stop.h"

namespace tessaloom::core::http {

// Where a request failed.
enum class FailureKind {
  no_connection,            // resolve, refused, TLS/certificate, connect time-out
  timeout_before_response,  // request sent, no complete status line and headers in time
  body_failed,              // status and headers arrived, the body did not (stall, reset, short, too slow)
  status,                   // a complete answer whose status is outside 200-299
  too_large,                // the body is (or is announced as) longer than Options::max_body_bytes
  write_failed,             // the body could not be written to its file
  other,                    // bad address, redirect loop or cap, non-https redirect, ...
};

// A failed request. The message never holds request headers (the API key
// travels in one).
class HttpError : public Error {
 public:
  HttpError(FailureKind kind, const std::string& message, bool timed_out = false, long status = 0,
            std::string reason = {})
      : Error(message), kind_(kind), timed_out_(timed_out), status_(status), reason_(std::move(reason)) {}

  FailureKind kind() const { return kind_; }
  // True when a time-out ended the request (connecting, waiting or receiving).
  bool timed_out() const { return timed_out_; }
  // For FailureKind::status: the status code and the reason phrase of the status line.
  long status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  FailureKind kind_;
  bool timed_out_;
  long status_;
  std::string reason_;
};

struct Options {
  // PEM file of the trusted CA certificates; the system store is not consulted.
  std::filesystem::path ca_file;
  // Time allowed for TCP connect plus TLS handshake.
  std::chrono::milliseconds connect_timeout{30'000};
  // Longest pause without any received byte once the request is sent.
  std::chrono::milliseconds idle_timeout{30'000};
  // Redirects followed at most (https targets only).
  long max_redirects = 5;
  // Longest a whole transfer may take, connecting included; zero: no limit.
  // The idle time-out never fires for a server that sends a byte now and then.
  std::chrono::milliseconds deadline{0};
  // Slowest average receiving speed (bytes per second) tolerated for
  // low_speed_time; a zero limit turns the test off.
  long low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
  // Longest body accepted, in bytes; zero: no limit. An answer that announces
  // a longer one ends at its headers.
  std::uintmax_t max_body_bytes = 0;
  // The run's stop request: a request under way ends within a moment (get
  // throws Stopped) instead of running into its time-outs.
  const StopFlag* stop = nullptr;
};

// A 2xx answer. Its body is complete: as long as announced, or up to the
// end of the chunked stream.
struct Response {
  long status = 0;
  std::string reason;
  std::string body;  // empty when the body went to a file
  std::string content_type;
  std::uintmax_t body_bytes = 0;  // of this answer
  std::string etag;               // the ETag header as sent, quotes included; empty without one
  std::string last_modified;      // the Last-Modified header; empty without one
  // A 206 answer to Download::resume_from: the body was appended after this
  // many bytes of the file. Zero otherwise.
  std::uintmax_t resumed_from = 0;
};

// One GET whose body goes to a file: a large download that can go on where
// a broken one ended, be asked for only when changed, and report progress.
struct Download {
  std::filesystem::path body_file;
  std::vector<std::string> headers;  // extra header lines ("If-None-Match: …")
  // Above zero: only the bytes from here on are asked for ("Range: bytes=N-").
  // A 206 answer that starts there is appended to `body_file`; a 200 answer
  // replaces what the file held; a 206 that starts elsewhere fails.
  // Options::max_body_bytes then bounds the whole file.
  std::uintmax_t resume_from = 0;
  // A 304 answer is given back (status 304, the file untouched) instead of
  // failing.
  bool accept_not_modified = false;
  // Called as the body arrives, on the calling thread: the file's bytes so
  // far and its whole size (0 when the server gives none).
  std::function<void(std::uintmax_t done, std::uintmax_t total)> progress;
  // When given, receives the status and headers of the answer as soon as
  // they are complete, also when the body then breaks off (so that the part
  // in the file can be resumed later with If-Range).
  Response* head = nullptr;
};

// One client keeps its connections open between requests. Not thread-safe:
// use one client per thread.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET `url` (https only) with extra header lines ("Name: value"). Gives the
  // answer when its final status is 2xx; otherwise throws HttpError. With a
  // `body_file`, the body is written there (the file created or truncated)
  // instead of being kept in memory; after a failure the file may hold part
  // of it.
  Response get(const std::string& url, const std::vector<std::string>& headers = {},
               const std::filesystem::path& body_file = {});

  // GET `url` into `request.body_file` with the rules of get(); see Download.
  // After a failure the file holds what arrived (appended to a resumed part).
  Response download(const std::string& url, const Download& request);

  const Options& options() const { return options_; }

 private:
  struct Impl;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// Many GETs at once: at most `max_parallel` transfers run together, over
// connections that stay open from one transfer to the next (and as streams of
// one connection where the server offers HTTP/2). Each transfer keeps the
// rules of Client::get: verification, the time-outs and limits, redirects,
// typed failures. Two differences keep connections in use: the short body of an
// error answer is read and dropped, and a request whose kept-alive connection
// the server closed just as it went out is sent once more on a new connection
// (it was never answered). Not thread-safe; the callbacks run on the thread
// that calls run().
class Batch {
 public:
  using Clock = std::chrono::steady_clock;

  // Exactly one of the two is set.
  struct Outcome {
    std::optional<Response> response;
    std::optional<HttpError> error;
  };

  struct Request {
    std::string url;
    std::filesystem::path body_file;       // as for Client::get; empty: the body in memory
    Clock::time_point not_before{};        // the transfer does not start earlier
    std::function<void()> on_start;        // called just before the transfer starts
    std::function<void(Outcome)> on_done;  // called once it has ended; may add() more
  };

  Batch(Options options, int max_parallel);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void add(Request request);
  // Runs until every request, also those that callbacks add, has ended. When a
  // callback throws, the exception leaves run() and the transfers still
  // running are dropped.
  void run();

 private:
  struct Impl;
  Options options_;
  int max_parallel_;
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes `segment` for use as one URL path segment: only ASCII
// letters, digits and "-", ".", "_", "~" stay as they are. A segment that is
// "." or ".." gets its dots encoded too, so it can never act as a dot segment.
std::string encode_path_segment(std::string_view segment);

// The CA bundle that both web clients trust: $TESSALOOM_CA_BUNDLE when set,
// else the bundle that ships with the program (certs/ca-certificates.crt).
std::filesystem::path default_ca_bundle();

}  // namespace tessaloom::core::http
