#include "core/sources/ldraw_fetch.h"
#include "core/sources/ldraw_fetch_internal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/zip_reader.h"
#include "core/config.h"
#include "core/net/http.h"
#include "core/sources/ldraw_library.h"

namespace tessaloom::core::ldraw_fetch {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The new library is unpacked into "{dir}.tessaloom-new-XXXXXX"; the old one
// waits in "{dir}.tessaloom-old-XXXXXX" until it is removed.
constexpr std::string_view NEW_MARKER = ".tessaloom-new-";
constexpr std::string_view OLD_MARKER = ".tessaloom-old-";
// The folder of the library inside the archive.
constexpr std::string_view TOP = "ldraw/";

constexpr const char* LOG_NAME = "core.ldraw_fetch";

std::shared_ptr<spdlog::logger> logger() {
  return log::get(LOG_NAME);
}

fs::path beside(const fs::path& dir, std::string_view suffix) {
  return dir.parent_path() / path_from_utf8(path_to_utf8(dir.filename()) + std::string(suffix));
}

// "12.3 MB" (10^6 bytes).
std::string mb_text(std::uintmax_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// Why an entry named `name` cannot be unpacked below a folder; empty when it can.
std::string unsafe_name(std::string_view name) {
  if (name.empty()) return "an entry without a name";
  if (name.front() == '/') return "an absolute name";
  if (name.find('\\') != std::string_view::npos) return "a backslash in the name";
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return "a drive letter";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "a \"..\" that leads out of the folder";
    start = end + 1;
  }
  return {};
}

// The lock of one fetch into a folder, held while the object lives.
class FetchLock {
 public:
  explicit FetchLock(const fs::path& dir) {
    const fs::path file = detail::lock_file(dir);
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw errno_error(errno, file);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      throw Error("Another fetch of the LDraw parts library into " + path_to_utf8(dir) + " is under way.");
    }
  }
  ~FetchLock() { ::close(fd_); }  // closing releases the lock
  FetchLock(const FetchLock&) = delete;
  FetchLock& operator=(const FetchLock&) = delete;

 private:
  int fd_ = -1;
};

// Clears what a fetch that was killed left beside `dir`: an unfinished new
// library, and an old one that was moved aside (put back when `dir` is missing).
void sweep(const fs::path& dir) {
  const std::string head = path_to_utf8(dir.filename());
  std::vector<fs::path> news, olds;
  std::error_code ec;
  for (fs::directory_iterator it(dir.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (is_temp_name(name, NEW_MARKER, head)) news.push_back(it->path());
    if (is_temp_name(name, OLD_MARKER, head)) olds.push_back(it->path());
  }
  std::error_code missing_ec;
  if (!olds.empty() && !fs::exists(fs::symlink_status(dir, missing_ec))) {
    std::error_code rename_ec;
    fs::rename(olds.front(), dir, rename_ec);
    if (!rename_ec) olds.erase(olds.begin());
  }
  for (const auto* list : {&news, &olds}) {
    for (const fs::path& p : *list) {
      std::error_code rm_ec;
      fs::remove_all(p, rm_ec);
      logger()->info("Removed {}, left by a fetch that did not finish{}", path_to_utf8(p),
                     rm_ec ? " (not all of it: " + rm_ec.message() + ")" : "");
    }
  }
}

// What is known of the installed copy and of a download under way; fields
// that the server did not give are empty.
struct Validators {
  std::string url, etag, last_modified;
  bool any() const { return !etag.empty() || !last_modified.empty(); }
};

struct State {
  Validators installed, partial;
};

Validators validators_from(const Json& j) {
  Validators v;
  if (!j.is_object()) return v;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  v.url = text("url");
  v.etag = text("etag");
  v.last_modified = text("last_modified");
  return v;
}

Json as_json(const Validators& v) {
  return Json{{"url", v.url}, {"etag", v.etag}, {"last_modified", v.last_modified}};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

State read_state(const fs::path& dir) {
  State state;
  std::error_code ec;
  if (!fs::exists(detail::state_file(dir), ec)) return state;
  try {
    const Json j = Json::parse(read_file(detail::state_file(dir)));
    if (j.is_object()) {
      if (auto it = j.find("installed"); it != j.end()) state.installed = validators_from(*it);
      if (auto it = j.find("partial"); it != j.end()) state.partial = validators_from(*it);
    }
  } catch (const std::exception& e) {
    // Only a hint: without it the library is fetched whole once more.
    logger()->warn("Ignoring {}: {}", path_to_utf8(detail::state_file(dir)), e.what());
  }
  return state;
}

void write_state(const fs::path& dir, const State& state) {
  Json j = Json::object();
  if (state.installed.any()) j["installed"] = as_json(state.installed);
  if (state.partial.any()) j["partial"] = as_json(state.partial);
  if (j.empty()) return remove_quietly(detail::state_file(dir));
  write_file_atomic(detail::state_file(dir), j.dump(2) + "\n");
}

// A weak ETag ("W/…") cannot be used with If-Range.
bool strong(const std::string& etag) {
  return !etag.empty() && !etag.starts_with("W/");
}

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// The outcome of the download step.
struct Downloaded {
  bool not_modified = false;
  Validators validators;  // of the file downloaded
  std::uintmax_t resumed_at = 0;
};

// The HTTP settings of the archive's download.
http::Options download_options(const Options& options) {
  http::Options http_options;
  http_options.ca_file = options.ca_file.empty() ? http::default_ca_bundle() : options.ca_file;
  http_options.connect_timeout = std::chrono::seconds(30);
  http_options.idle_timeout = std::chrono::seconds(60);
  // A server that trickles (under 1 KB/s for a minute) is given up.
  http_options.low_speed_limit = 1000;
  http_options.low_speed_time = std::chrono::seconds(60);
  http_options.max_body_bytes = options.limits.max_archive_bytes;
  http_options.stop = options.stop;
  return http_options;
}

// The conditions of one try: where it goes on from, and what the server may
// answer with "not modified".
void set_conditions(http::Download& request, const std::string& url, State& state, bool have_library) {
  // A part of this same archive, recognisable by its validators, is resumed.
  const std::uintmax_t have = file_size_or_zero(request.body_file);
  const bool same_source = state.partial.url == url && state.partial.any();
  if (have > 0 && same_source) {
    request.resume_from = have;
    request.headers.push_back(
        "If-Range: " + (strong(state.partial.etag) ? state.partial.etag : state.partial.last_modified));
  } else {
    remove_quietly(request.body_file);
    state.partial = {};
  }
  if (have_library && state.installed.url == url) {
    if (!state.installed.etag.empty()) request.headers.push_back("If-None-Match: " + state.installed.etag);
    if (!state.installed.last_modified.empty())
      request.headers.push_back("If-Modified-Since: " + state.installed.last_modified);
    request.accept_not_modified = true;
  }
}

// After a failure: whether what the file holds can be resumed later,
// which the answer allows only when it said how to recognise its file.
bool keep_partial(const fs::path& dir, const fs::path& file, const std::string& url,
                  const http::Response& head, bool range_refused, State& state) {
  bool keep = false;
  if (range_refused) {
    keep = false;
  } else if (head.status == 200) {
    keep = !head.etag.empty() || !head.last_modified.empty();
    if (keep) state.partial = {url, head.etag, head.last_modified};
  } else if (head.status == 206) {
    keep = true;  // appended to the part whose validators are noted
  } else {
    keep = state.partial.url == url && state.partial.any();  // nothing was written
  }
  keep = keep && file_size_or_zero(file) > 0;
  if (!keep) {
    remove_quietly(file);
    state.partial = {};
  }
  write_state(dir, state);
  return keep;
}

// Downloads the archive into detail::download_file(dir), going on from a part that
// an earlier fetch left where the server allows it.
Downloaded download(const fs::path& dir, const std::string& url, const Options& options, State& state,
                    bool have_library) {
  http::Client client(download_options(options));
  const fs::path file = detail::download_file(dir);
  Downloaded result;
  const int attempts = std::max(1, options.attempts);
  std::string last_failure;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    http::Download request;
    request.body_file = file;
    set_conditions(request, url, state, have_library);
    http::Response head;
    request.head = &head;
    bool noted = false;
    request.progress = [&](std::uintmax_t done, std::uintmax_t total) {
      // The first bytes of a new download: noted at once, so that even a
      // fetch that is killed leaves a part that the next one can go on from.
      if (!noted && head.status == 200 && (!head.etag.empty() || !head.last_modified.empty())) {
        state.partial = {url, head.etag, head.last_modified};
        write_state(dir, state);
      }
      noted = true;
      if (options.progress) options.progress(done, total, "Downloading the LDraw parts library…");
    };
    logger()->info("Downloading {}{}", url,
                   request.resume_from ? fmt::format(" from byte {}", request.resume_from) : std::string());
    try {
      http::Response response = client.download(url, request);
      if (response.status == 304) {
        result.not_modified = true;
        return result;
      }
      result.validators = {url, response.etag, response.last_modified};
      result.resumed_at = response.resumed_from;
      return result;
    } catch (const http::HttpError& e) {
      last_failure = e.what();
      // The part is no longer there to be resumed: the next try starts again.
      const bool range_refused =
          request.resume_from > 0 && e.kind() == http::FailureKind::status && e.status() == 416;
      const bool keep = keep_partial(dir, file, url, head, range_refused, state);
      logger()->warn("Download of the LDraw parts library failed (try {} of {}): {}", attempt, attempts,
                     last_failure);
      const bool again = range_refused || e.kind() == http::FailureKind::body_failed;
      if (!again || attempt == attempts) {
        throw Error("Could not download the LDraw parts library from " + url + ": " + last_failure +
                    (keep ? fmt::format(". The {} that arrived are kept: the next fetch goes on from there.",
                                        mb_text(file_size_or_zero(file)))
                          : std::string(".")));
      }
    } catch (const Stopped&) {
      const bool keep = keep_partial(dir, file, url, head, false, state);
      throw Stopped(std::string("Stopped: the LDraw parts library was not changed") +
                    (keep ? "; the download so far is kept, and the next fetch goes on from there." : "."));
    }
  }
  throw Error("Could not download the LDraw parts library from " + url + ": " + last_failure);
}

// Writes all of `data` to `fd`; false (errno kept) on failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

}  // namespace

std::string library_url() {
  if (const char* env = std::getenv("TESSALOOM_LDRAW_URL"); env && *env) return env;
  return config::LDRAW_URL;
}

fs::path default_dir() {
  return ldraw_library::fetched_library_dir();
}

std::optional<fs::path> library_found(const std::string& configured) {
  try {
    return ldraw_library::find_library_dir(configured);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_library(const fs::path& dir) {
  return ldraw_library::is_library_dir(dir);
}

fs::path detail::state_file(const fs::path& dir) {
  return beside(dir, ".tessaloom-fetch.json");
}
fs::path detail::download_file(const fs::path& dir) {
  return beside(dir, ".tessaloom-download.zip");
}
fs::path detail::lock_file(const fs::path& dir) {
  return beside(dir, ".tessaloom-lock");
}

namespace {

Error refused(const std::string& why) {
  return Error("The downloaded file is not the LDraw parts library: " + why + "; nothing was changed.");
}

// Checks every entry's name before a file is written, and what the archive
// claims to hold against `limits`. Gives the entries to unpack: those in the
// archive's ldraw/ folder.
std::vector<std::uint64_t> entries_to_unpack(const ZipReader& zip, const Limits& limits) {
  const std::uint64_t count = zip.size();
  if (count > limits.max_entries)
    throw refused(fmt::format("it holds {} entries, more than {}", format_count(count),
                              format_count(limits.max_entries)));
  bool has_parts = false, has_p = false;
  std::uint64_t claimed = 0;
  std::vector<std::uint64_t> wanted;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::optional<std::string> name = zip.name(i);
    if (!name) throw refused(fmt::format("entry {} has no name", i));
    if (const std::string why = unsafe_name(*name); !why.empty())
      throw refused("the entry \"" + *name + "\" would be written outside the library's folder (" + why +
                    ")");
    if (zip.is_link(i)) throw refused("the entry \"" + *name + "\" is a link");
    if (zip.encrypted(i)) throw refused("the entry \"" + *name + "\" is encrypted");
    const std::string lower = to_lower_ascii(*name);
    if (!lower.starts_with(TOP)) {
      logger()->info("Skipping {}: not in the archive's ldraw/ folder", *name);
      continue;
    }
    has_parts = has_parts || lower.starts_with("ldraw/parts/");
    has_p = has_p || lower.starts_with("ldraw/p/");
    const std::uint64_t size = zip.claimed_size(i);
    if (size > limits.max_entry_bytes)
      throw refused(fmt::format("the entry \"{}\" claims {} bytes, more than {}", *name, format_count(size),
                                format_count(limits.max_entry_bytes)));
    claimed += size;
    wanted.push_back(i);
  }
  if (!has_parts || !has_p) throw refused("it holds no ldraw/parts/ and ldraw/p/ folders");
  if (claimed > limits.max_unpacked_bytes)
    throw refused(fmt::format("it unpacks to {} bytes, more than {}", format_count(claimed),
                              format_count(limits.max_unpacked_bytes)));
  return wanted;
}

// Writes entry `i` of `zip` (named `name`) to the new file `target`;
// `written` counts the bytes unpacked so far, which `limits` bounds.
void write_entry(ZipReader& zip, std::uint64_t i, const std::string& name, const fs::path& target,
                 const Limits& limits, std::uint64_t& written) {
  // A name given twice must not overwrite the first, and nothing in the
  // new folder is followed as a link.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) throw refused("it holds \"" + name + "\" twice");
    throw errno_error(errno, target);
  }
  int write_errno = 0;
  try {
    zip.stream(
        i,
        [&](std::string_view piece) {
          written += piece.size();
          if (written > limits.max_unpacked_bytes)
            throw refused(
                fmt::format("it unpacks to more than {} bytes", format_count(limits.max_unpacked_bytes)));
          if (!write_all(fd, piece)) {
            write_errno = errno;
            throw errno_error(write_errno, target);
          }
        },
        limits.max_entry_bytes);
  } catch (const ZipError& e) {
    ::close(fd);
    throw refused("its entry \"" + name + "\" cannot be read (" + e.cause() + ")");
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw errno_error(errno, target);
}

// Unpacks entry `i` of `zip` below `into`: a folder is made, a file written.
// Gives whether a file was written.
bool unpack_entry(ZipReader& zip, std::uint64_t i, const fs::path& into, const Limits& limits,
                  std::uint64_t& written) {
  const std::string name = *zip.name(i);
  const std::string rel = name.substr(TOP.size());
  if (rel.empty()) return false;
  const fs::path target = into / path_from_utf8(rel);
  std::error_code ec;
  if (name.back() == '/') {
    fs::create_directories(target, ec);
    if (ec) throw fs_error(ec, target);
    return false;
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw fs_error(ec, target.parent_path());
  write_entry(zip, i, name, target, limits, written);
  return true;
}

}  // namespace

std::uint64_t detail::unpack(const fs::path& archive, const fs::path& into, const Limits& limits,
                      const Progress& progress, const StopFlag* stop) {
  std::optional<ZipReader> zip;
  try {
    zip.emplace(archive, "ZIP archive");
  } catch (const ZipError& e) {
    throw refused("it is not a ZIP archive (" + e.cause() + ")");
  }
  const std::vector<std::uint64_t> wanted = entries_to_unpack(*zip, limits);

  std::error_code ec;
  if (!fs::create_directory(into, ec) || ec)
    throw fs_error(ec ? ec : std::make_error_code(std::errc::file_exists), into);
  std::uint64_t files = 0, written = 0, done = 0;
  // What a refusal or a stop found while unpacking leaves goes at once.
  ScratchFolder unfinished(LOG_NAME);
  unfinished.hold(into);
  for (const std::uint64_t i : wanted) {
    if (stop_requested(stop)) throw Stopped("Stopped while unpacking the LDraw parts library");
    if (progress && (done % 200 == 0)) progress(done, wanted.size(), "Unpacking the LDraw parts library…");
    ++done;
    if (unpack_entry(*zip, i, into, limits, written)) ++files;
  }
  if (progress) progress(done, wanted.size(), "Unpacking the LDraw parts library…");
  if (!ldraw_library::is_library_dir(into)) throw refused("it holds no ldraw/parts/ and ldraw/p/ folders");
  unfinished.release();
  return files;
}

namespace {

// The folder that a fetch into `dir_in` fills: absolute, without a trailing
// slash, and not a root.
fs::path target_dir(const fs::path& dir_in) {
  fs::path dir = fs::absolute(dir_in).lexically_normal();
  if (dir.filename().empty() && dir != dir.root_path()) dir = dir.parent_path();  // "ldraw/"
  if (dir.filename().empty() || dir == dir.root_path())
    throw Error("Cannot put the LDraw parts library into " + path_to_utf8(dir_in) +
                ": choose a folder of its own.");
  return dir;
}

// What the target folder holds now.
struct Target {
  bool exists = false;
  bool have_library = false;
};

// Only a library, or an empty folder, is ever replaced.
Target check_target(const fs::path& dir) {
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  Target target;
  target.exists = fs::exists(status);
  target.have_library = target.exists && ldraw_library::is_library_dir(dir);
  if (target.exists && !target.have_library) {
    if (!fs::is_directory(status))
      throw Error("Cannot put the LDraw parts library into " + path_to_utf8(dir) + ": it is not a folder.");
    if (!fs::is_empty(dir, ec))
      throw Error("Cannot put the LDraw parts library into " + path_to_utf8(dir) +
                  ": the folder holds other files. Choose a new or empty folder.");
  }
  return target;
}

// The end of a fetch that found the installed library up to date.
Result up_to_date(const fs::path& dir, State& state, Result result) {
  remove_quietly(detail::download_file(dir));
  if (state.partial.any()) {
    state.partial = {};
    write_state(dir, state);
  }
  result.outcome = Outcome::UP_TO_DATE;
  result.version = ldraw_library::library_version(dir);
  logger()->info("The LDraw parts library in {} is up to date", path_to_utf8(dir));
  return result;
}

// Unpacks the downloaded `archive` into a new folder beside `dir`, which
// `fresh` holds from then on. Gives the files unpacked.
std::uint64_t unpack_beside(const fs::path& dir, const fs::path& archive, const Options& options,
                            ScratchFolder& fresh) {
  fresh.hold(make_temp_folder_beside(dir, NEW_MARKER));
  std::error_code ec;
  fs::remove(fresh.path(), ec);  // detail::unpack makes it again; the name stays this fetch's (the lock is held)
  try {
    return detail::unpack(archive, fresh.path(), options.limits, options.progress, options.stop);
  } catch (const Stopped&) {
    throw Stopped("Stopped: the LDraw parts library was not changed.");
  } catch (const std::exception&) {
    // A complete download that is not the library is no part to go on from.
    remove_quietly(archive);
    throw;
  }
}

// Puts the new library that `fresh` holds in the place of `dir`; `fresh`
// then holds the old library, if there was one, which goes when it does.
Outcome put_in_place(const fs::path& dir, const Target& target, ScratchFolder& fresh) {
  if (target.exists) {
    const fs::path old = exchange_folder(fresh.path(), dir, OLD_MARKER);
    fresh.release();
    fresh.hold(old);
    return target.have_library ? Outcome::UPDATED : Outcome::INSTALLED;
  }
  std::error_code ec;
  fs::rename(fresh.path(), dir, ec);
  if (ec) throw fs_error(ec, dir);
  fresh.release();
  return Outcome::INSTALLED;
}

}  // namespace

Result fetch_library(const fs::path& dir_in, const Options& options) {
  const fs::path dir = target_dir(dir_in);
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) throw fs_error(ec, dir.parent_path());
  FetchLock lock(dir);
  sweep(dir);
  const Target target = check_target(dir);

  const std::string url = options.url.empty() ? library_url() : options.url;
  if (url.empty()) throw Error("No address is set for the LDraw parts library (TESSALOOM_LDRAW_URL).");
  State state = read_state(dir);
  Result result;
  result.dir = dir;

  const Downloaded got = download(dir, url, options, state, target.have_library);
  if (got.not_modified) return up_to_date(dir, state, std::move(result));
  result.resumed_at = got.resumed_at;
  // The download is complete: from here on it is no part to resume.
  state.partial = {};
  write_state(dir, state);

  const fs::path archive = detail::download_file(dir);
  ScratchFolder fresh(LOG_NAME);
  result.files = unpack_beside(dir, archive, options, fresh);
  stop_point(options.stop, "Stopped: the LDraw parts library was not changed.");

  if (options.progress) options.progress(0, 0, "Putting the new LDraw parts library in place…");
  result.outcome = put_in_place(dir, target, fresh);
  state.installed = got.validators;
  try {
    write_state(dir, state);
  } catch (const std::exception& e) {
    // The library is in place; the next fetch only downloads it once more.
    logger()->warn("Could not note the installed LDraw library's version: {}", e.what());
  }
  remove_quietly(archive);
  result.version = ldraw_library::library_version(dir);
  logger()->info("LDraw parts library {} in {} ({} files{})",
                 result.outcome == Outcome::UPDATED ? "updated" : "installed", path_to_utf8(dir),
                 result.files, result.version.empty() ? "" : ", " + result.version);
  return result;
}

namespace {

// The library's version line as a reader wants it: "0 !LDRAW_ORG
// Configuration UPDATE 2024-04-05" says "update 2024-04-05".
std::string shown_version(std::string_view line) {
  const auto at = line.find("UPDATE ");
  if (at != std::string_view::npos) line = line.substr(at + 7);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.empty()) return {};
  return at != std::string_view::npos ? "update " + std::string(line) : std::string(line);
}

}  // namespace

std::string result_text(const Result& r) {
  const std::string where = path_to_utf8(r.dir);
  const std::string shown = shown_version(r.version);
  const std::string version = shown.empty() ? "" : " (" + shown + ")";
  switch (r.outcome) {
    case Outcome::UP_TO_DATE:
      return "The LDraw parts library is up to date: " + where + version;
    case Outcome::UPDATED:
      return "The LDraw parts library in " + where + " is updated" + version + ": " + format_count(r.files) +
             " files";
    case Outcome::INSTALLED:
      break;
  }
  return "The LDraw parts library is installed in " + where + version + ": " + format_count(r.files) +
         " files";
}

}  // namespace tessaloom::core::ldraw_fetch
