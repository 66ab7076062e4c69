// The parts server client: one STL file per part number over HTTPS, kept in a
// download cache in the user's home folder, with the fallback to base numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/records.h"
#include "core/net/http.h"

namespace tessaloom::core {

namespace remote_library {

// Seconds allowed for connecting and for each wait for data. With one
// repetition and its wait, a server that never answers costs about 20 s,
// once per run.
inline constexpr int TIMEOUT = 8;
// Repetitions after the first attempt (at most MAX_RETRY + 1 requests per number).
inline constexpr int MAX_RETRY = 2;
// Repetitions after a time-out before any answer; the next one marks the
// server unreachable.
inline constexpr int MAX_TIMEOUT_RETRY = 1;
// Seconds to wait before a repetition.
inline constexpr int RETRY_WAIT = 3;
// Longest one transfer may take, in seconds.
inline constexpr int TRANSFER_DEADLINE = 120;
// A body that comes slower than LOW_SPEED_LIMIT bytes per second for
// LOW_SPEED_TIME seconds is given up.
inline constexpr long LOW_SPEED_LIMIT = 1000;
inline constexpr int LOW_SPEED_TIME = 20;
// Largest part file accepted (the largest real part files are a few MB).
inline constexpr std::uintmax_t MAX_DOWNLOAD_BYTES = 200'000'000;
// Transfers that a prefetch runs at once.
inline constexpr int PARALLEL_DOWNLOADS = 8;
// Age after which a temporary file in the cache is debris of a killed run.
inline constexpr std::chrono::minutes TEMP_FILE_AGE{60};

// The address template of one part's file: the parts server
// ($TESSALOOM_PARTS_SERVER, else the configured host) followed by
// "/api/parts/{part_num}.stl". Throws Error when no server is configured.
std::string configured_base_url();

// The default cache folder: ~/.tessaloom/stl_cache ($HOME at the time of the call).
std::filesystem::path default_cache_dir();

// Overrides of the settings above for one client (the tests use short ones).
struct Tuning {
  std::chrono::milliseconds timeout{TIMEOUT * 1000};
  int max_retry = MAX_RETRY;
  int max_timeout_retry = MAX_TIMEOUT_RETRY;
  std::chrono::milliseconds retry_wait{RETRY_WAIT * 1000};
  std::chrono::milliseconds deadline{TRANSFER_DEADLINE * 1000};
  long low_speed_limit = LOW_SPEED_LIMIT;
  std::chrono::seconds low_speed_time{LOW_SPEED_TIME};
  std::uintmax_t max_download_bytes = MAX_DOWNLOAD_BYTES;
  int parallel_downloads = PARALLEL_DOWNLOADS;
  std::optional<std::filesystem::path> ca_file;  // default: http::default_ca_bundle()
  // The run's stop request: find throws Stopped between downloads, during a
  // wait before a repetition and within a moment during a download.
  const StopFlag* stop = nullptr;
};

}  // namespace remote_library

// A download is kept only when its body is complete and reads as an STL
// (stl_problem); a cache file that does not read as one is removed and
// fetched again.
class RemoteLibrary : public StlSource {
 public:
  using Tuning = remote_library::Tuning;

  // Creates the cache folder with its parents (throws Error with the system's
  // message if that fails). `base_url` holds "{part_num}" where the
  // percent-encoded, lower-cased part number goes.
  explicit RemoteLibrary(std::optional<std::filesystem::path> cache_dir = std::nullopt,
                         std::optional<std::string> base_url = std::nullopt, Tuning tuning = {});
  ~RemoteLibrary() override;

  // One part (the number itself or its base number) or nothing; never throws
  // for server or network failures. `prefer_supports` is ignored. A number
  // whose download failed is not asked for again by this client.
  std::vector<LibraryPart> find(const std::string& part_num, bool prefer_supports = false) override;

  // Fetches, many at once, every number that find() of these part numbers
  // would fetch (each number, then its base number where the number itself
  // is not to be had), so that the find() calls that follow are answered from
  // the cache. Each number keeps the rules of a single download: cache first,
  // the same attempts, waits and log lines, atomic cache files. A number that
  // the prefetch could not get is not asked for again by this client. Reports
  // "Downloading parts… {done}/{total}" with one step per part number.
  void prefetch(const std::vector<std::string>& part_nums, const ProgressCallback& progress = {});

  // The cause of the first connection-level failure (no connection, a name
  // that does not resolve, a refused TLS handshake, every connect attempt
  // timed out). From then on this client asks the server for nothing, so a
  // server that is down costs one failure, not one per part. Nothing while
  // the server answers.
  const std::optional<std::string>& unreachable() const { return unreachable_; }

  // True when the server became unreachable before it answered for every
  // number that find() of `part_num` tries.
  bool not_asked(const std::string& part_num) const override;

  // Why the numbers that find() of `part_num` tries could not be downloaded
  // although the server answered for them (a broken-off or oversized body,
  // an answer that is no STL, a refused redirect, a failed cache write, an
  // error status other than 404), "; "-separated, a base number named;
  // empty when none failed.
  std::string find_failure(const std::string& part_num) const override;

  std::filesystem::path _cache_path(const std::string& part_num) const;
  std::optional<LibraryPart> _get_or_download(const std::string& part_num);
  std::optional<std::filesystem::path> _download(const std::string& part_num);

  std::filesystem::path cache_dir;
  std::string base_url;

 private:
  // One prefetch under way (remote_library.cpp).
  class Prefetch;
  // What one answer means for a number.
  enum class Step { found, absent, retry, unreachable };
  // Logs and acts on the answer to `attempt` for `part_num`, whose body went
  // to `tmp`: moves it into place as the cache file `dest` or removes it, and
  // tells whether to try again after the retry wait.
  Step _settle(const std::string& part_num, int attempt, const std::filesystem::path& tmp,
               const std::filesystem::path& dest, http::Batch::Outcome& outcome);
  // _settle for an answer that came whole, and for a failure (`tmp` already gone).
  Step _settle_answer(const std::string& part_num, const std::filesystem::path& tmp,
                      const std::filesystem::path& dest, const http::Response& res);
  Step _settle_failure(const std::string& part_num, int attempt, const http::HttpError& e);
  // Records why `part_num` could not be downloaded.
  Step _failed(const std::string& part_num, const std::string& cause);
  // The cache file of `part_num` when it is valid; a stale one is removed.
  std::optional<LibraryPart> _cached(const std::string& part_num, bool log_hit = true);
  std::string _url(const std::string& part_num) const;
  // Records the server as unreachable (the first cause is kept).
  Step _unreachable(const std::string& cause);

  Tuning tuning_;
  http::Options http_options_;
  std::unique_ptr<http::Client> client_;
  // Numbers (lower case) that a prefetch of this client did not get.
  std::set<std::string> absent_;
  // Numbers (lower case) for which the server gave an answer other than the file.
  std::set<std::string> answered_;
  // Why a number (lower case) could not be downloaded.
  std::map<std::string, std::string> failures_;
  std::optional<std::string> unreachable_;
  // The first time-out before an answer since the server last answered.
  // Parallel transfers wait for one connection attempt after the other, so
  // time tells a repeated silence better than one number's attempts do.
  std::optional<std::chrono::steady_clock::time_point> silent_since_;
};

}  // namespace tessaloom::core
