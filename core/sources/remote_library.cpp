#include "core/sources/remote_library.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/config.h"
#include "core/geometry/stl_mesh.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::get("core.remote_library");
}

// Waits before a repetition, ending early (Stopped) when the run is asked to stop.
void wait_before_retry(std::chrono::milliseconds wait, const StopFlag* stop) {
  constexpr std::chrono::milliseconds SLICE{50};
  for (auto left = wait; left.count() > 0; left -= SLICE) {
    stop_point(stop, "Stopped while waiting for the parts server");
    std::this_thread::sleep_for(std::min(left, SLICE));
  }
  stop_point(stop, "Stopped while waiting for the parts server");
}

// Part numbers that could reach outside the cache folder (or cut a file name
// short) are never fetched.
bool is_fetchable(const std::string& part_num) {
  return part_num.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

// "The server's answer …" → "the server's answer …" for the middle of a
// report line; "SSL certificate problem" stays as it is.
std::string lower_first(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string fill_template(const std::string& tmpl, const std::string& segment) {
  static constexpr std::string_view KEY = "{part_num}";
  std::string out = tmpl;
  if (auto pos = out.find(KEY); pos != std::string::npos) out.replace(pos, KEY.size(), segment);
  return out;
}

}  // namespace

namespace remote_library {

std::string configured_base_url() {
  std::string host = config::PARTS_SERVER_HOST;
  if (const char* env = std::getenv("TESSALOOM_PARTS_SERVER"); env && *env) host = env;
  host = std::string(trim_ascii(host));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty())
    throw Error(
        "No parts server is configured. Set TESSALOOM_PARTS_SERVER to its address "
        "(https://host or https://host:port).");
  if (!to_lower_ascii(host).starts_with("https://"))
    throw Error("The parts server address must begin with https:// (got " + host + ").");
  return host + "/api/parts/{part_num}.stl";
}

fs::path default_cache_dir() {
  return state::stl_cache();
}

}  // namespace remote_library

namespace {

// Removes the file if it exists; a failure to remove it is ignored.
void _cleanup(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes the temporary files ("{name}.stl.tmp-XXXXXX") older than
// TEMP_FILE_AGE that killed runs left in the cache folder.
void _sweep_temp_files(const fs::path& cache_dir) {
  // A run that was killed while it wrote a cache file leaves the temporary
  // file that would have been renamed into place. Another program may be
  // writing one right now, so only old ones go.
  const auto cutoff = fs::file_time_type::clock::now() - remote_library::TEMP_FILE_AGE;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (name.find(".stl.tmp-") == std::string::npos) continue;
    std::error_code ignored;
    auto written = fs::last_write_time(it->path(), ignored);
    if (!ignored && written < cutoff) _cleanup(it->path());
  }
}

}  // namespace

RemoteLibrary::RemoteLibrary(std::optional<fs::path> cache_dir_, std::optional<std::string> base_url_,
                             Tuning tuning)
    : cache_dir(cache_dir_ ? *cache_dir_ : remote_library::default_cache_dir()),
      base_url(base_url_ ? *base_url_ : remote_library::configured_base_url()),
      tuning_(std::move(tuning)) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) throw fs_error(ec, cache_dir);
  _sweep_temp_files(cache_dir);
  http_options_.ca_file = tuning_.ca_file ? *tuning_.ca_file : http::default_ca_bundle();
  http_options_.connect_timeout = tuning_.timeout;
  http_options_.idle_timeout = tuning_.timeout;
  http_options_.deadline = tuning_.deadline;
  http_options_.low_speed_limit = tuning_.low_speed_limit;
  http_options_.low_speed_time = tuning_.low_speed_time;
  http_options_.max_body_bytes = tuning_.max_download_bytes;
  http_options_.stop = tuning_.stop;
  client_ = std::make_unique<http::Client>(http_options_);
}

RemoteLibrary::~RemoteLibrary() = default;

std::vector<LibraryPart> RemoteLibrary::find(const std::string& part_num, bool /*prefer_supports*/) {
  for (const auto& number : numbers_to_try(part_num))
    if (auto part = _get_or_download(number)) return {*part};
  return {};
}

fs::path RemoteLibrary::_cache_path(const std::string& part_num) const {
  return cache_dir / path_from_utf8(to_lower_unicode(part_num) + ".stl");
}

std::string RemoteLibrary::_url(const std::string& part_num) const {
  return fill_template(base_url, http::encode_path_segment(to_lower_unicode(part_num)));
}

std::optional<LibraryPart> RemoteLibrary::_cached(const std::string& part_num, bool log_hit) {
  const fs::path path = _cache_path(part_num);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  // Older versions kept any answer of 500 bytes or more (a captive portal's
  // page, a broken-off body): what does not read as an STL goes.
  const std::optional<std::string> problem = stl_problem(path);
  if (!problem) {
    if (log_hit) logger()->debug("Cache hit: {}", part_num);
    return LibraryPart{part_num, path, path_to_utf8(path.filename())};
  }
  logger()->warn("Stale/corrupted cache for {} ({}), removing and re-downloading", part_num, *problem);
  fs::remove(path, ec);
  if (ec) throw fs_error(ec, path);
  return std::nullopt;
}

std::optional<LibraryPart> RemoteLibrary::_get_or_download(const std::string& part_num) {
  if (!is_fetchable(part_num)) return std::nullopt;
  if (auto hit = _cached(part_num)) return hit;
  const std::string key = to_lower_unicode(part_num);
  if (absent_.count(key) || failures_.count(key)) return std::nullopt;
  if (unreachable_) return std::nullopt;
  if (auto downloaded = _download(part_num)) {
    return LibraryPart{part_num, *downloaded, path_to_utf8(downloaded->filename())};
  }
  return std::nullopt;
}

std::optional<fs::path> RemoteLibrary::_download(const std::string& part_num) {
  const std::string url = _url(part_num);
  const fs::path dest = _cache_path(part_num);
  for (int attempt = 1; attempt <= tuning_.max_retry + 1; ++attempt) {
    stop_point(tuning_.stop, "Stopped between downloads");
    logger()->info("Downloading {} (attempt {})…", part_num, attempt);
    // The body goes to a temporary file beside the cache file, never whole
    // into memory, and is renamed into place once it has passed.
    fs::path tmp;
    try {
      tmp = make_temp_beside(dest);
    } catch (const std::exception& e) {
      logger()->error("Could not write the cache file for {}: {}", part_num, e.what());
      _failed(part_num, "could not write the cache file: " + std::string(e.what()));
      return std::nullopt;
    }
    struct Removal {
      const fs::path& path;
      ~Removal() { _cleanup(path); }  // nothing left once it is renamed
    } removal{tmp};
    http::Batch::Outcome outcome;
    try {
      outcome.response = client_->get(url, {}, tmp);
    } catch (const http::HttpError& e) {
      outcome.error = e;
    }
    switch (_settle(part_num, attempt, tmp, dest, outcome)) {
      case Step::found:
        return dest;
      case Step::absent:
      case Step::unreachable:
        return std::nullopt;
      case Step::retry:
        wait_before_retry(tuning_.retry_wait, tuning_.stop);
        break;
    }
  }
  return std::nullopt;
}

std::string RemoteLibrary::find_failure(const std::string& part_num) const {
  std::string out;
  for (const auto& number : numbers_to_try(part_num)) {
    auto it = failures_.find(to_lower_unicode(number));
    if (it == failures_.end()) continue;
    if (!out.empty()) out += "; ";
    out += number == part_num ? it->second : "base number " + number + ": " + it->second;
  }
  return out;
}

RemoteLibrary::Step RemoteLibrary::_failed(const std::string& part_num, const std::string& cause) {
  const std::string key = to_lower_unicode(part_num);
  answered_.insert(key);
  failures_[key] = cause;
  return Step::absent;
}

bool RemoteLibrary::not_asked(const std::string& part_num) const {
  if (!unreachable_) return false;
  for (const auto& q : numbers_to_try(part_num)) {
    if (!is_fetchable(q)) continue;
    const std::string key = to_lower_unicode(q);
    if (!absent_.count(key) && !answered_.count(key)) return true;
  }
  return false;
}

RemoteLibrary::Step RemoteLibrary::_unreachable(const std::string& cause) {
  if (!unreachable_) {
    unreachable_ = cause;
    logger()->warn("Parts server unreachable: {}; no more parts are asked for", cause);
  }
  return Step::unreachable;
}

RemoteLibrary::Step RemoteLibrary::_settle(const std::string& part_num, int attempt, const fs::path& tmp,
                                           const fs::path& dest, http::Batch::Outcome& outcome) {
  using http::FailureKind;
  const http::HttpError* error = outcome.error ? &*outcome.error : nullptr;
  const bool no_answer = error && (error->kind() == FailureKind::timeout_before_response ||
                                   error->kind() == FailureKind::no_connection);
  if (!no_answer) silent_since_.reset();
  try {
    if (outcome.response) return _settle_answer(part_num, tmp, dest, *outcome.response);
    _cleanup(tmp);
    return _settle_failure(part_num, attempt, *error);
  } catch (const std::exception& e) {
    logger()->error("Unexpected error downloading {}: {}", part_num, e.what());
    _cleanup(tmp);
    return _failed(part_num, lower_first(e.what()));
  }
}

RemoteLibrary::Step RemoteLibrary::_settle_answer(const std::string& part_num, const fs::path& tmp,
                                                  const fs::path& dest, const http::Response& res) {
  auto log = logger();
  if (res.status != 200) {
    log->warn("Unexpected status {} for {}", res.status, part_num);
    _cleanup(tmp);
    return _failed(part_num, "the server answered HTTP status " + std::to_string(res.status) + " " +
                                 res.reason + " instead of the file");
  }
  if (auto problem = stl_problem(tmp)) {
    log->warn("Downloaded file for {} is not an STL ({}), removing", part_num, *problem);
    _cleanup(tmp);
    const std::string type = res.content_type.empty() ? "no content type" : res.content_type;
    return _failed(part_num, "the server's answer is not an STL (" + type + "): " + *problem);
  }
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) {
    const std::string cause = fs_error(ec, dest).what();
    log->error("Could not write the cache file for {}: {}", part_num, cause);
    _cleanup(tmp);
    return _failed(part_num, "could not write the cache file: " + cause);
  }
  log->info("Downloaded {} → {}", part_num, path_to_utf8(dest));
  return Step::found;
}

RemoteLibrary::Step RemoteLibrary::_settle_failure(const std::string& part_num, int attempt,
                                                   const http::HttpError& e) {
  auto log = logger();
  using http::FailureKind;
  if (e.kind() == FailureKind::status) {
    // An answer, whatever it says: the server is there.
    answered_.insert(to_lower_unicode(part_num));
    if (e.status() == 404) {
      log->debug("Part {} not found on server (404)", part_num);
      return Step::absent;
    }
    if (e.status() == 503) {
      const int attempts = tuning_.max_retry + 1;
      const long wait_s = static_cast<long>(tuning_.retry_wait.count() / 1000);
      if (attempt <= tuning_.max_retry) {
        log->warn("Server busy for {}, retrying in {}s…", part_num, wait_s);
        return Step::retry;
      }
      log->warn("Server still busy after {} attempts for {}", attempts, part_num);
      return _failed(part_num, "the server was still busy (" + std::string(e.what()) + ") after " +
                                   std::to_string(attempts) + " attempts");
    }
    log->warn("Unexpected status {} for {}", e.status(), part_num);
    return _failed(part_num, "the server answered " + std::string(e.what()));
  }
  // No answer at all, or no connection: the server, not this part, is the
  // trouble, and every other part would wait the same way. One repetition
  // covers a passing fault: a silence that outlasts it, for this number or
  // for the server, ends all asking.
  const bool before_answer = e.kind() == FailureKind::timeout_before_response ||
                             (e.kind() == FailureKind::no_connection && e.timed_out());
  if (before_answer) {
    log->warn("Timeout downloading {} (attempt {})", part_num, attempt);
    const auto now = std::chrono::steady_clock::now();
    if (!silent_since_) silent_since_ = now;
    if (attempt <= tuning_.max_timeout_retry && now - *silent_since_ < tuning_.timeout) return Step::retry;
    return _unreachable(e.what());
  }
  log->error("Network error downloading {}: {}", part_num, e.what());
  // Refused, not resolved, TLS refused: every other part would fail the
  // same way. A failure inside an answer (a stalled, broken-off, oversized
  // body, a redirect to http) is the part's.
  if (e.kind() == FailureKind::no_connection) return _unreachable(e.what());
  return _failed(part_num, lower_first(e.what()));
}

namespace {
// Thrown out of a prefetch's callback to end the batch.
struct ServerUnreachable {};
}  // namespace

// One chain per distinct part number: the numbers that find() tries, in
// its order. A number shared by several chains (a base number) is fetched
// once; the chains that need it wait for its outcome.
class RemoteLibrary::Prefetch {
 public:
  Prefetch(RemoteLibrary& library, const std::vector<std::string>& part_nums,
           const ProgressCallback& progress)
      : lib_(library), progress_(progress) {
    std::set<std::string> seen;
    for (const auto& p : part_nums) {
      if (!seen.insert(to_lower_unicode(p)).second) continue;
      chains_.push_back(Chain{numbers_to_try(p), 0});
    }
    total_ = static_cast<int>(chains_.size());
  }

  void run() {
    if (total_ == 0 || lib_.unreachable_) return;
    report("Downloading parts… 0/" + std::to_string(total_));
    batch_.emplace(lib_.http_options_, std::max(1, lib_.tuning_.parallel_downloads));
    try {
      for (std::size_t c = 0; c < chains_.size(); ++c) advance(c);
      batch_->run();
    } catch (const ServerUnreachable&) {
      report("Parts server unreachable: " + *lib_.unreachable_);
    }
  }

 private:
  struct Chain {
    std::vector<std::string> numbers;
    std::size_t next = 0;
  };
  enum class State { running, found, absent };
  struct Number {
    State state = State::running;
    std::vector<std::size_t> waiting;  // chains
  };
  // The temporary files of the transfers under way; those that a stop or an
  // unreachable server leave behind go with the prefetch, once its
  // transfers have ended.
  struct Sweep {
    std::set<fs::path> files;
    ~Sweep() {
      for (const auto& f : files) _cleanup(f);
    }
  };

  void report(const std::string& message) const {
    if (progress_) progress_(done_, total_, message);
  }

  void chain_done() {
    ++done_;
    report("Downloading parts… " + std::to_string(done_) + "/" + std::to_string(total_));
  }

  void settle_number(const std::string& key, bool found) {
    Number& n = numbers_[key];
    n.state = found ? State::found : State::absent;
    if (!found) lib_.absent_.insert(key);
    std::vector<std::size_t> waiting = std::move(n.waiting);
    for (std::size_t c : waiting) {
      if (found) {
        chain_done();
      } else {
        ++chains_[c].next;
        advance(c);
      }
    }
  }

  void fetch(const std::string& q, int attempt, http::Batch::Clock::time_point not_before) {
    fs::path tmp;
    try {
      tmp = make_temp_beside(lib_._cache_path(q));
    } catch (const std::exception& e) {
      logger()->error("Could not write the cache file for {}: {}", q, e.what());
      lib_._failed(q, "could not write the cache file: " + std::string(e.what()));
      settle_number(to_lower_unicode(q), false);
      return;
    }
    in_flight_.files.insert(tmp);
    http::Batch::Request req;
    req.url = lib_._url(q);
    req.body_file = tmp;
    req.not_before = not_before;
    req.on_start = [q, attempt] { logger()->info("Downloading {} (attempt {})…", q, attempt); };
    req.on_done = [this, q, attempt, tmp](http::Batch::Outcome outcome) {
      answered(q, attempt, tmp, outcome);
    };
    batch_->add(std::move(req));
  }

  void answered(const std::string& q, int attempt, const fs::path& tmp, http::Batch::Outcome& outcome) {
    in_flight_.files.erase(tmp);
    switch (lib_._settle(q, attempt, tmp, lib_._cache_path(q), outcome)) {
      case Step::found:
        settle_number(to_lower_unicode(q), true);
        break;
      case Step::absent:
        settle_number(to_lower_unicode(q), false);
        break;
      case Step::retry:
        fetch(q, attempt + 1, http::Batch::Clock::now() + lib_.tuning_.retry_wait);
        break;
      case Step::unreachable:
        // Ends the batch: the transfers under way are dropped and the
        // numbers still queued are never asked for.
        throw ServerUnreachable{};
    }
  }

  // Takes chain `c` on to its next number that is not known to be absent:
  // done when it is found or in the cache, waiting when it is on its way,
  // else asked for.
  void advance(std::size_t c) {
    Chain& chain = chains_[c];
    for (; chain.next < chain.numbers.size(); ++chain.next) {
      const std::string& q = chain.numbers[chain.next];
      if (!is_fetchable(q)) continue;
      const std::string key = to_lower_unicode(q);
      if (auto it = numbers_.find(key); it != numbers_.end()) {
        if (it->second.state == State::absent) continue;
        if (it->second.state == State::found) {
          chain_done();
        } else {
          it->second.waiting.push_back(c);
        }
        return;
      }
      // The lookup that follows logs the hit.
      if (lib_._cached(q, false)) {
        numbers_[key].state = State::found;
        chain_done();
        return;
      }
      if (lib_.absent_.count(key)) {
        numbers_[key].state = State::absent;
        continue;
      }
      numbers_[key].waiting.push_back(c);
      fetch(q, 1, {});
      return;
    }
    chain_done();  // nothing to be had for this part number
  }

  RemoteLibrary& lib_;
  const ProgressCallback& progress_;
  std::vector<Chain> chains_;
  int total_ = 0;
  int done_ = 0;
  std::map<std::string, Number> numbers_;  // by lower-case number
  Sweep in_flight_;                        // before the batch: swept after it ends
  std::optional<http::Batch> batch_;
};

void RemoteLibrary::prefetch(const std::vector<std::string>& part_nums, const ProgressCallback& progress) {
  Prefetch(*this, part_nums, progress).run();
}

}  // namespace tessaloom::core
