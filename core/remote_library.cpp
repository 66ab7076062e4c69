/*
 * Fetches one STL file per part number from an HTTPS parts server into a per-user cache folder.
 * find tries the number as given, then the results of _strip_print and _strip_suffix. Each
 * candidate goes through _get_or_download, which serves a cached file of at least MIN_STL_BYTES
 * and otherwise calls _download. _download fills the base_url template, retries on a busy server
 * or an early timeout, and writes the body to the same cache path that _cache_path gives. Stopped
 * passes through to the caller, while server and network failures end in an empty result.
 */
#include "remote_library.h"

#include <pwd.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "config.h"
#include "error.h"
#include "fsutil.h"
#include "log.h"
#include "text.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::get("core.remote_library");
}

fs::path home_dir() {
  // HOME wins when it is set and non-empty; an empty HOME falls through to the password database
  // entry for the current user.
  if (const char* home = std::getenv("HOME"); home && *home) return path_from_utf8(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return path_from_utf8(pw->pw_dir);
  throw Error("The home folder is unknown (HOME is not set)");
}

// Lower case as the server names its files: every letter, not only ASCII.
std::string lower(const std::string& s) {
  auto cps = decode_utf8_strict(s);
  // Text that is not valid UTF-8 is only lowered in its ASCII letters, and every other byte is
  // kept as it is.
  if (!cps) return to_lower_ascii(s);
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : *cps)
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<int32_t>(cp))));
  return out;
}

// Part numbers that could reach outside the cache folder (or cut a file name
// short) are never fetched.
bool is_fetchable(const std::string& part_num) {
  // The view is built with an explicit length of 4 so that it includes the NUL byte, which a plain
  // C string literal would end before.
  return part_num.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

// Waits before a repetition, ending early (Stopped) when the run is asked to stop.
void wait_before_retry(std::chrono::milliseconds wait, const StopFlag* stop) {
  constexpr std::chrono::milliseconds SLICE{50};
  // Sleeps in 50 ms slices with a stop check before each one, so a 3000 ms wait makes 60 checks.
  // The check after the loop also runs for a zero wait.
  for (auto left = wait; left.count() > 0; left -= SLICE) {
    stop_point(stop, "Stopped while waiting for the parts server");
    std::this_thread::sleep_for(std::min(left, SLICE));
  }
  stop_point(stop, "Stopped while waiting for the parts server");
}

std::string fill_template(const std::string& tmpl, const std::string& segment) {
  static constexpr std::string_view KEY = "{part_num}";
  std::string out = tmpl;
  // Only the first "{part_num}" is replaced; a template without the key is returned unchanged.
  if (auto pos = out.find(KEY); pos != std::string::npos) out.replace(pos, KEY.size(), segment);
  return out;
}

}  // namespace

namespace remote_library {

std::string BASE_URL() {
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

fs::path CACHE_DIR() {
  return home_dir() / ".tessaloom" / "stl_cache";
}

}  // namespace remote_library

void _cleanup(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

RemoteLibrary::RemoteLibrary(std::optional<fs::path> cache_dir_, std::optional<std::string> base_url_,
                             Tuning tuning)
    : cache_dir(cache_dir_ ? *cache_dir_ : remote_library::CACHE_DIR()),
      base_url(base_url_ ? *base_url_ : remote_library::BASE_URL()),
      tuning_(std::move(tuning)) {
  std::error_code ec;
  // The error_code overload is used so that a failure surfaces as an Error naming the folder.
  fs::create_directories(cache_dir, ec);
  if (ec) throw Error(ec.message() + ": '" + path_to_utf8(cache_dir) + "'");
  http::Options options;
  options.ca_file = tuning_.ca_file ? *tuning_.ca_file : http::default_ca_bundle();
  options.connect_timeout = tuning_.timeout;
  options.idle_timeout = tuning_.timeout;
  options.stop = tuning_.stop;
  // One client serves every download, and it carries the stop flag so that a transfer in progress
  // can end.
  client_ = std::make_unique<http::Client>(std::move(options));
}

RemoteLibrary::~RemoteLibrary() = default;

std::vector<LibraryPart> RemoteLibrary::find(const std::string& part_num, bool /*prefer_supports*/) {
  if (auto part = _get_or_download(part_num)) return {*part};
  auto b1 = _strip_print(part_num);
  // A stripped number equal to the input is not tried again, and b2 != b1 keeps the same base
  // number from being requested twice.
  if (b1 && *b1 != part_num) {
    if (auto part = _get_or_download(*b1)) return {*part};
  }
  auto b2 = _strip_suffix(part_num);
  if (b2 && *b2 != part_num && b2 != b1) {
    if (auto part = _get_or_download(*b2)) return {*part};
  }
  return {};
}

fs::path RemoteLibrary::_cache_path(const std::string& part_num) const {
  // The file name is lower-cased, so "3001A" and "3001a" share one cache file.
  return cache_dir / path_from_utf8(lower(part_num) + ".stl");
}

std::optional<LibraryPart> RemoteLibrary::_get_or_download(const std::string& part_num) {
  if (!is_fetchable(part_num)) return std::nullopt;
  const fs::path path = _cache_path(part_num);
  std::error_code ec;
  // A cached file below MIN_STL_BYTES, or one whose size cannot be read, is deleted before a fresh
  // download. If the delete fails, Error is thrown instead of an empty result.
  if (fs::exists(path, ec)) {
    auto size = fs::file_size(path, ec);
    if (!ec && size >= MIN_STL_BYTES) {
      logger()->debug("Cache hit: {}", part_num);
      return LibraryPart{part_num, path, path_to_utf8(path.filename())};
    }
    logger()->warn("Stale/corrupted cache for {}, removing and re-downloading", part_num);
    fs::remove(path, ec);
    if (ec) throw Error(ec.message() + ": '" + path_to_utf8(path) + "'");
  }
  if (auto downloaded = _download(part_num)) {
    return LibraryPart{part_num, *downloaded, path_to_utf8(downloaded->filename())};
  }
  return std::nullopt;
}

std::optional<fs::path> RemoteLibrary::_download(const std::string& part_num) {
  auto log = logger();
  const std::string url = fill_template(base_url, http::encode_path_segment(lower(part_num)));
  const fs::path dest = _cache_path(part_num);
  // With max_retry 2 there are 3 requests. wait_s appears only in the log, and a wait under one
  // second shows as 0.
  const int attempts = tuning_.max_retry + 1;
  const long wait_s = static_cast<long>(tuning_.retry_wait.count() / 1000);

  for (int attempt = 1; attempt <= attempts; ++attempt) {
    stop_point(tuning_.stop, "Stopped between downloads");
    log->info("Downloading {} (attempt {})…", part_num, attempt);
    try {
      http::Response res = client_->get(url);
      // A non-200 answer that arrives without an exception is final and is not retried.
      if (res.status != 200) {
        log->warn("Unexpected status {} for {}", res.status, part_num);
        return std::nullopt;
      }
      // A body shorter than MIN_STL_BYTES is refused, and any file already at dest is removed.
      if (res.body.size() < MIN_STL_BYTES) {
        log->warn("Downloaded file too small for {}, removing", part_num);
        _cleanup(dest);
        return std::nullopt;
      }
      // A temporary file beside dest, renamed into place once complete.
      write_file_atomic(dest, res.body);
      log->info("Downloaded {} → {}", part_num, path_to_utf8(dest));
      return dest;
    } catch (const Stopped&) {
      throw;
    } catch (const http::HttpError& e) {
      using http::FailureKind;
      // 404 means the part is absent, 503 is retried while attempt <= max_retry, and any other
      // status ends the search.
      if (e.kind() == FailureKind::status) {
        if (e.status() == 404) {
          log->debug("Part {} not found on server (404)", part_num);
          return std::nullopt;
        }
        if (e.status() == 503) {
          if (attempt <= tuning_.max_retry) {
            log->warn("Server busy for {}, retrying in {}s…", part_num, wait_s);
            wait_before_retry(tuning_.retry_wait, tuning_.stop);
            continue;
          }
          log->warn("Server still busy after {} attempts for {}", attempts, part_num);
          return std::nullopt;
        }
        log->warn("Unexpected status {} for {}", e.status(), part_num);
        return std::nullopt;
      }
      // Only timeouts before any answer are retried, whether during the request or while
      // connecting; other network failures end at once. With max_retry 2, attempts 1 and 2 wait
      // and retry, and attempt 3 returns nothing.
      const bool before_answer = e.kind() == FailureKind::timeout_before_response ||
                                 (e.kind() == FailureKind::no_connection && e.timed_out());
      if (before_answer) {
        log->warn("Timeout downloading {} (attempt {})", part_num, attempt);
        _cleanup(dest);
        if (attempt <= tuning_.max_retry) {
          wait_before_retry(tuning_.retry_wait, tuning_.stop);
          continue;
        }
        return std::nullopt;
      }
      log->error("Network error downloading {}: {}", part_num, e.what());
      _cleanup(dest);
      return std::nullopt;
    } catch (const std::exception& e) {
      log->error("Unexpected error downloading {}: {}", part_num, e.what());
      _cleanup(dest);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tessaloom::core
