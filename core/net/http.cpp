#include "core/net/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>

#include "core/base/fsutil.h"
#include "core/base/resources.h"
#include "core/base/text.h"

namespace tessaloom::core::http {

namespace {

using Clock = std::chrono::steady_clock;

// How often the transfer loop wakes up while nothing arrives, so that the
// idle time-out fires close to its limit.
constexpr int POLL_MS = 50;

// Longest error body that a batch reads to keep its connection.
constexpr size_t MAX_DRAINED_BYTES = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, shared with the curl callbacks.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  std::chrono::milliseconds idle_timeout{};
  std::chrono::milliseconds deadline{};
  long low_speed_limit = 0;
  std::chrono::seconds low_speed_time{};
  std::uintmax_t max_body = 0;
  std::string body;
  std::filesystem::path body_file;  // empty: the body goes to `body`
  int fd = -1;                      // body_file, opened at the first byte of the body
  int write_errno = 0;              // why writing to body_file failed
  std::uintmax_t received = 0;      // body bytes of the current answer
  std::string reason;
  long status = 0;
  long long announced = -1;   // Content-Length of the current header block
  std::string location;       // Location of the current header block
  bool request_sent = false;  // a connection is up and the current request went out
  bool headers_done = false;  // the current answer's header block is complete
  bool idle_abort = false;    // stopped by the idle time-out
  bool deadline_abort = false;
  bool too_large = false;
  bool status_stop = false;  // stopped at the body of a non-2xx answer
  const StopFlag* stop = nullptr;
  bool stop_abort = false;  // ended because the run is asked to stop
  // Read and drop a short error body instead of stopping, so that the
  // connection stays open for the next request of a batch.
  bool drain_error_body = false;
  // Download::resume_from, and whether the answer goes on there (a 206 from
  // that byte): the body is then appended to the file.
  std::uintmax_t resume_from = 0;
  bool append = false;
  bool range_mismatch = false;  // a 206 that does not start where asked
  long long range_start = -1;   // first byte of the current header block's Content-Range
  bool accept_not_modified = false;
  std::string etag, last_modified;
  std::function<void(std::uintmax_t, std::uintmax_t)> progress;
  std::exception_ptr progress_error;  // thrown by `progress`, rethrown after the transfer
  Response* head = nullptr;
  size_t dropped = 0;
  Clock::time_point started{};
  Clock::time_point last_data{};
};

bool is_success(long status) {
  return status >= 200 && status < 300;
}

// True when the header line `line` is named `name` (lower case).
bool header_named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// "HTTP/1.1 404 Not Found": a new header block (redirects give several).
void start_header_block(Transfer& t, std::string_view line) {
  t.headers_done = false;
  t.status = 0;
  t.reason.clear();
  t.announced = -1;
  t.location.clear();
  t.received = 0;
  t.etag.clear();
  t.last_modified.clear();
  t.range_start = -1;
  t.append = false;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  auto sp = line.find(' ');
  if (sp != std::string_view::npos) {
    std::string_view rest = line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    long value = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      value = value * 10 + (c - '0');
    }
    t.status = value;
    if (sp2 != std::string_view::npos) t.reason.assign(rest.substr(sp2 + 1));
  }
}

// The blank line that ends a header block. False when the transfer ends
// here: a part that was not asked for, or a body announced too large.
bool end_header_block(Transfer& t) {
  t.headers_done = true;
  if (t.status == 206) {
    // Only the part that was asked for can be appended.
    if (t.resume_from == 0 || t.range_start < 0 ||
        static_cast<unsigned long long>(t.range_start) != t.resume_from) {
      t.range_mismatch = true;
      return false;
    }
    t.append = true;
  }
  if (t.head) {
    t.head->status = t.status;
    t.head->reason = t.reason;
    t.head->etag = t.etag;
    t.head->last_modified = t.last_modified;
    t.head->resumed_from = t.append ? t.resume_from : 0;
  }
  // Refused before a byte of the body comes.
  const std::uintmax_t before = t.append ? t.resume_from : 0;
  if (is_success(t.status) && t.max_body > 0 && t.announced >= 0 &&
      static_cast<unsigned long long>(t.announced) + before > t.max_body) {
    t.too_large = true;
    return false;
  }
  return true;
}

// The Content-Length value; -1 when it is no number.
long long content_length(std::string_view value) {
  long long v = 0;
  bool ok = !value.empty();
  for (char c : value) {
    if (c < '0' || c > '9' || v > (std::numeric_limits<long long>::max() - 9) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + (c - '0');
  }
  return ok ? v : -1;
}

// "bytes 1000-4999/5000": where the part starts; -1 when the value says no start.
long long content_range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return -1;
  value.remove_prefix(6);
  long long v = 0;
  bool ok = !value.empty() && value.front() != '-';
  std::size_t i = 0;
  for (; i < value.size() && value[i] != '-'; ++i) {
    const char c = value[i];
    if (c < '0' || c > '9' || v > (std::numeric_limits<long long>::max() - 9) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + (c - '0');
  }
  return ok && i < value.size() ? v : -1;
}

// One header line of the block under way.
void take_header(Transfer& t, std::string_view line) {
  if (header_named(line, "content-length")) {
    if (const long long v = content_length(trim_ascii(line.substr(15))); v >= 0) t.announced = v;
  } else if (header_named(line, "location")) {
    t.location.assign(trim_ascii(line.substr(9)));
  } else if (header_named(line, "etag")) {
    t.etag.assign(trim_ascii(line.substr(5)));
  } else if (header_named(line, "last-modified")) {
    t.last_modified.assign(trim_ascii(line.substr(14)));
  } else if (header_named(line, "content-range")) {
    if (const long long start = content_range_start(trim_ascii(line.substr(14))); start >= 0)
      t.range_start = start;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  t->last_data = Clock::now();
  if (line.starts_with("HTTP/")) {
    start_header_block(*t, line);
  } else if (line == "\r\n" || line == "\n") {
    if (!end_header_block(*t)) return 0;
  } else {
    take_header(*t, line);
  }
  return n;
}

// Writes all of `data` to the body file; false (errno kept) on failure.
bool write_body(Transfer& t, const char* data, size_t n) {
  if (t.fd < 0) {
    const int mode = t.append ? O_APPEND : O_TRUNC;
    t.fd = ::open(t.body_file.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0644);
    if (t.fd < 0) {
      t.write_errno = errno;
      return false;
    }
  }
  while (n > 0) {
    const ssize_t w = ::write(t.fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.write_errno = errno;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_data = Clock::now();
  if (!is_success(t->status)) {
    // The body of an error answer is not wanted.
    if (t->drain_error_body && t->dropped + n <= MAX_DRAINED_BYTES) {
      t->dropped += n;
      return n;
    }
    t->status_stop = true;
    return 0;
  }
  const std::uintmax_t before = t->append ? t->resume_from : 0;
  if (t->max_body > 0 && before + t->received + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (t->body_file.empty()) {
    t->body.append(data, n);
  } else if (!write_body(*t, data, n)) {
    return 0;
  }
  if (t->progress) {
    // An exception must not cross libcurl's C frames: it waits for the end.
    try {
      const std::uintmax_t total = t->announced >= 0 ? before + static_cast<std::uintmax_t>(t->announced) : 0;
      t->progress(before + t->received, total);
    } catch (...) {
      t->progress_error = std::current_exception();
      return 0;
    }
  }
  return n;
}

int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->request_sent = true;
  t->headers_done = false;
  t->last_data = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (stop_requested(t->stop)) {
    t->stop_abort = true;
    return 1;
  }
  const auto now = Clock::now();
  if (t->deadline.count() > 0 && now - t->started > t->deadline) {
    t->deadline_abort = true;
    return 1;
  }
  if (!t->request_sent) return 0;  // connecting: the connect time-out applies
  if (now - t->last_data > t->idle_timeout) {
    t->idle_abort = true;
    return 1;
  }
  return 0;
}

// "200 MB" for whole megabytes (10^6 bytes), else "1,500 bytes".
std::string size_text(std::uintmax_t bytes) {
  if (bytes >= 1'000'000 && bytes % 1'000'000 == 0) return format_count(bytes / 1'000'000) + " MB";
  return format_count(bytes) + " bytes";
}

std::string seconds_text(std::chrono::milliseconds ms) {
  return fmt::format("{:g}", static_cast<double>(ms.count()) / 1000.0);
}

bool is_connection_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Client::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

Client::Client(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->easy = curl_easy_init();
  impl_->multi = curl_multi_init();
  if (!impl_->easy || !impl_->multi) throw Error("Could not start the HTTPS client");
}

Client::~Client() = default;

namespace {

// Sets every option of one GET on `h`; the transfer's state goes to `t`.
void configure(CURL* h, Transfer& t, const std::string& url, curl_slist* header_list, const Options& options,
               const std::string& ca, char* errbuf, long http_version) {
  t.idle_timeout = options.idle_timeout;
  t.deadline = options.deadline;
  t.low_speed_limit = options.low_speed_limit;
  t.low_speed_time = options.low_speed_time;
  t.max_body = options.max_body_bytes;
  t.stop = options.stop;
  t.started = Clock::now();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, http_version);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as built
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // only the given bundle, not /etc/ssl/certs
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (options.low_speed_limit > 0) {
    // A server that trickles keeps the idle time-out from ever firing.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
}

// "1 KB/s" for whole kilobytes, else "500 bytes/s".
std::string rate_text(long bytes_per_second) {
  if (bytes_per_second >= 1000 && bytes_per_second % 1000 == 0)
    return format_count(static_cast<std::uintmax_t>(bytes_per_second / 1000)) + " KB/s";
  return format_count(static_cast<std::uintmax_t>(bytes_per_second)) + " bytes/s";
}

// "after 600 of 5,000 bytes", or "after 600 bytes" when no length was announced.
std::string broke_off_text(const Transfer& t) {
  if (t.announced >= 0)
    return "The server's answer broke off after " + format_count(t.received) + " of " +
           format_count(static_cast<std::uintmax_t>(t.announced)) + " bytes";
  return "The server's answer broke off after " + format_count(t.received) + " bytes";
}

// Closes the body file; a failure to close is a failure to write.
void close_body_file(Transfer& t) {
  if (t.fd < 0) return;
  if (::close(t.fd) != 0 && t.write_errno == 0) t.write_errno = errno;
  t.fd = -1;
}

// Throws when the transfer was ended on our side: a stop, a failing progress
// callback, a time-out or limit of ours, the body file, or a part not asked for.
void throw_if_ended_here(const Transfer& t) {
  if (t.stop_abort) throw Stopped("Stopped during a download");
  if (t.progress_error) std::rethrow_exception(t.progress_error);

  if (t.deadline_abort) {
    const std::string message =
        "The server's answer was not complete within " + seconds_text(t.deadline) + " s";
    if (t.headers_done) throw HttpError(FailureKind::body_failed, message, true);
    if (t.request_sent) throw HttpError(FailureKind::timeout_before_response, message, true);
    throw HttpError(FailureKind::no_connection, message, true);
  }
  if (t.idle_abort) {
    if (t.headers_done)
      throw HttpError(
          FailureKind::body_failed,
          "No data from the server for " + seconds_text(t.idle_timeout) + " s while receiving the answer",
          true);
    throw HttpError(FailureKind::timeout_before_response,
                    "No answer from the server within " + seconds_text(t.idle_timeout) + " s", true);
  }
  if (t.too_large)
    throw HttpError(FailureKind::too_large, "The server's answer is larger than " + size_text(t.max_body));
  if (t.write_errno != 0)
    throw HttpError(FailureKind::write_failed,
                    "Could not write the server's answer: " +
                        std::string(errno_error(t.write_errno, t.body_file).what()));
  if (t.range_mismatch)
    throw HttpError(FailureKind::other, "The server answered with a part of the file that was not asked for");
}

// The 2xx answer of a transfer that curl completed.
Response complete_answer(CURL* h, Transfer& t, long status) {
  // The pieces of a broken answer must never pass as a file. (A body longer
  // than announced cannot be told: curl reads the announced bytes only.)
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<std::uintmax_t>(length) != t.received) {
    t.announced = length;
    throw HttpError(FailureKind::body_failed, broke_off_text(t));
  }
  if (!t.body_file.empty() && t.received == 0) {
    // An empty body still leaves its (empty) file.
    if (!write_body(t, nullptr, 0)) {
      throw HttpError(FailureKind::write_failed,
                      "Could not write the server's answer: " +
                          std::string(errno_error(t.write_errno, t.body_file).what()));
    }
    close_body_file(t);
  }
  const char* type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  return Response{status,     t.reason, std::move(t.body), type ? type : "",
                  t.received, t.etag,   t.last_modified,   t.append ? t.resume_from : 0};
}

// The typed failure of a transfer that curl ended with `rc` (described by `text`).
[[noreturn]] void throw_transfer_failure(const Transfer& t, CURLcode rc, const std::string& text) {
  if (is_connection_failure(rc)) throw HttpError(FailureKind::no_connection, text);
  if (rc == CURLE_OPERATION_TIMEDOUT && !t.request_sent)
    throw HttpError(FailureKind::no_connection, text, true);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && t.status >= 300 && t.status < 400 && !t.location.empty()) {
    constexpr std::size_t MAX_SHOWN = 200;  // the server's text goes into a report line
    const std::string shown =
        t.location.size() > MAX_SHOWN ? t.location.substr(0, MAX_SHOWN) + "…" : t.location;
    throw HttpError(FailureKind::other, "The server redirected to an address that is not https: " + shown);
  }
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_OUT_OF_MEMORY:
      throw HttpError(FailureKind::other, text);
    default:
      break;
  }
  if (!t.request_sent) throw HttpError(FailureKind::no_connection, text, rc == CURLE_OPERATION_TIMEDOUT);
  if (t.headers_done) {
    if (rc == CURLE_OPERATION_TIMEDOUT && t.low_speed_limit > 0)
      throw HttpError(FailureKind::body_failed,
                      "The server's answer came slower than " + rate_text(t.low_speed_limit) + " for " +
                          std::to_string(t.low_speed_time.count()) + " s",
                      true);
    if (rc == CURLE_PARTIAL_FILE) throw HttpError(FailureKind::body_failed, broke_off_text(t));
    throw HttpError(FailureKind::body_failed, text, rc == CURLE_OPERATION_TIMEDOUT);
  }
  // The connection broke after the request went out and before any answer.
  throw HttpError(FailureKind::no_connection, text, rc == CURLE_OPERATION_TIMEDOUT);
}

// The outcome of a finished transfer: the 2xx answer, or the typed failure.
Response conclude(CURL* h, Transfer& t, CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  close_body_file(t);
  throw_if_ended_here(t);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK && status == 304 && t.accept_not_modified) {
    Response unchanged;
    unchanged.status = status;
    unchanged.reason = t.reason;
    unchanged.etag = t.etag;
    unchanged.last_modified = t.last_modified;
    return unchanged;
  }
  if (t.status_stop || (rc == CURLE_OK && !is_success(status))) {
    if (status == 0) status = t.status;
    throw HttpError(FailureKind::status, fmt::format("HTTP status {} {}", status, t.reason), false, status,
                    t.reason);
  }
  if (rc == CURLE_OK) return complete_answer(h, t, status);
  throw_transfer_failure(t, rc, text);
}

struct Performed {
  CURLMcode multi = CURLM_OK;  // the multi handle's own failure, if any
  CURLcode transfer = CURLE_OK;
};

// Runs the one transfer on `h` to its end. It is driven through the multi
// handle so that the idle test runs every POLL_MS instead of once a second.
Performed perform(CURLM* multi, CURL* h) {
  Performed result;
  result.multi = curl_multi_add_handle(multi, h);
  if (result.multi != CURLM_OK) return result;
  int running = 1;
  while (running) {
    result.multi = curl_multi_perform(multi, &running);
    if (result.multi != CURLM_OK || !running) break;
    result.multi = curl_multi_poll(multi, nullptr, 0, POLL_MS, nullptr);
    if (result.multi != CURLM_OK) break;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result.transfer = msg->data.result;
  }
  curl_multi_remove_handle(multi, h);
  return result;
}

}  // namespace

Response Client::get(const std::string& url, const std::vector<std::string>& headers,
                     const std::filesystem::path& body_file) {
  Download request;
  request.body_file = body_file;
  request.headers = headers;
  return download(url, request);
}

Response Client::download(const std::string& url, const Download& request) {
  CURL* h = impl_->easy;
  curl_easy_reset(h);

  Transfer t;
  t.body_file = request.body_file;
  t.resume_from = request.resume_from;
  t.accept_not_modified = request.accept_not_modified;
  t.progress = request.progress;
  t.head = request.head;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* header_list = nullptr;
  for (const auto& line : request.headers) header_list = curl_slist_append(header_list, line.c_str());
  if (request.resume_from > 0)
    header_list =
        curl_slist_append(header_list, fmt::format("Range: bytes={}-", request.resume_from).c_str());
  const std::string ca = path_to_utf8(options_.ca_file);
  configure(h, t, url, header_list, options_, ca, errbuf,
            static_cast<long>(CURL_HTTP_VERSION_1_1));  // keeps reason phrases

  const auto [mc, rc] = perform(impl_->multi, h);
  curl_slist_free_all(header_list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (mc != CURLM_OK) throw HttpError(FailureKind::other, curl_multi_strerror(mc));
  return conclude(h, t, rc, errbuf);
}

struct Batch::Impl {
  struct Queued {
    Request req;
    bool fresh_connection = false;
  };
  struct Active {
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {};
    Queued q;
  };
  CURLM* multi = nullptr;
  std::string ca;
  std::list<Queued> queue;
  std::vector<CURL*> spare;  // finished handles, kept for the next transfer
  std::map<CURL*, std::unique_ptr<Active>> active;

  // Starts the queued requests whose time has come while fewer than
  // `max_parallel` transfers run.
  void start_ready(const Options& options, int max_parallel);
  // Starts the transfer of `q` on a spare handle, else on a new one.
  void start(Queued q, const Options& options);
  // The end of the transfer on `h`: a request whose connection the server
  // had closed goes back into the queue, any other gets its outcome.
  void finish(CURL* h, CURLcode rc);

  ~Impl() {
    for (auto& [h, a] : active) {
      curl_multi_remove_handle(multi, h);
      curl_easy_cleanup(h);
    }
    for (CURL* h : spare) curl_easy_cleanup(h);
    if (multi) curl_multi_cleanup(multi);
  }
};

Batch::Batch(Options options, int max_parallel)
    : options_(std::move(options)),
      max_parallel_(std::max(1, max_parallel)),
      impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
  if (!impl_->multi) throw Error("Could not start the HTTPS client");
  impl_->ca = path_to_utf8(options_.ca_file);
  // One host: never more connections than transfers, and streams of one
  // HTTP/2 connection where the server offers it.
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(max_parallel_));
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_parallel_));
}

Batch::~Batch() = default;

void Batch::add(Request request) {
  impl_->queue.push_back({std::move(request), false});
}

void Batch::Impl::start_ready(const Options& options, int max_parallel) {
  const auto now = Clock::now();
  for (auto it = queue.begin(); it != queue.end() && static_cast<int>(active.size()) < max_parallel;) {
    if (it->req.not_before > now) {
      ++it;
      continue;
    }
    Queued q = std::move(*it);
    it = queue.erase(it);
    start(std::move(q), options);
  }
}

void Batch::Impl::start(Queued q, const Options& options) {
  CURL* h = nullptr;
  if (!spare.empty()) {
    h = spare.back();
    spare.pop_back();
    curl_easy_reset(h);
  } else if (!(h = curl_easy_init())) {
    throw Error("Could not start the HTTPS client");
  }
  auto a = std::make_unique<Active>();
  a->t.drain_error_body = true;
  a->t.body_file = q.req.body_file;
  a->q = std::move(q);
  configure(h, a->t, a->q.req.url, nullptr, options, ca, a->errbuf,
            static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Wait for a connection that can take one more stream rather than
  // opening a new one at once.
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  if (a->q.fresh_connection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  } else if (a->q.req.on_start) {
    a->q.req.on_start();
  }
  CURLMcode mc = curl_multi_add_handle(multi, h);
  if (mc != CURLM_OK) {
    curl_easy_cleanup(h);
    throw HttpError(FailureKind::other, curl_multi_strerror(mc));
  }
  active.emplace(h, std::move(a));
}

void Batch::Impl::finish(CURL* h, CURLcode rc) {
  auto node = active.extract(h);
  if (node.empty()) return;
  std::unique_ptr<Active> a = std::move(node.mapped());
  long new_connections = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &new_connections);
  const bool stale_connection =
      (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) && new_connections == 0 &&
      a->t.status == 0 && !a->q.fresh_connection;
  if (stale_connection) {
    // The server closed a kept-alive connection just as it was reused:
    // not an answer, so the request goes out once more on a new one.
    curl_multi_remove_handle(multi, h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    spare.push_back(h);
    a->q.fresh_connection = true;
    queue.push_front(std::move(a->q));
    return;
  }
  Outcome outcome;
  try {
    outcome.response = conclude(h, a->t, rc, a->errbuf);
  } catch (const HttpError& e) {
    outcome.error = e;
  }
  curl_multi_remove_handle(multi, h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);  // a->errbuf goes away
  spare.push_back(h);
  if (a->q.req.on_done) a->q.req.on_done(std::move(outcome));
}

void Batch::run() {
  Impl& m = *impl_;
  while (!m.queue.empty() || !m.active.empty()) {
    // Running transfers see a stop in their progress callback; this covers
    // the requests that wait for their retry.
    if (stop_requested(options_.stop)) throw Stopped("Stopped during a download");
    m.start_ready(options_, max_parallel_);
    int running = 0;
    CURLMcode mc = curl_multi_perform(m.multi, &running);
    if (mc != CURLM_OK) throw HttpError(FailureKind::other, curl_multi_strerror(mc));
    int left = 0;
    bool ended = false;
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      ended = true;
      m.finish(msg->easy_handle, msg->data.result);
    }
    if (m.queue.empty() && m.active.empty()) break;
    if (ended) continue;  // free places: start the next transfers before waiting
    mc = curl_multi_poll(m.multi, nullptr, 0, POLL_MS, nullptr);
    if (mc != CURLM_OK) throw HttpError(FailureKind::other, curl_multi_strerror(mc));
  }
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const bool dots_only = segment == "." || segment == "..";
  std::string out;
  out.reserve(segment.size() * 3);
  for (unsigned char c : segment) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '~' || (c == '.' && !dots_only);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::filesystem::path default_ca_bundle() {
  if (const char* env = std::getenv("TESSALOOM_CA_BUNDLE"); env && *env) return path_from_utf8(env);
  return resource_path("certs/ca-certificates.crt");
}

}  // namespace tessaloom::core::http
