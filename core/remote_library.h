// The parts server client: one STL file per part number over HTTPS, kept in a
// download cache in the user's home folder, with the fallback to base numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http.h"
#include "records.h"

namespace tessaloom::core {

namespace remote_library {

// Seconds allowed for connecting and for each wait for data.
inline constexpr int TIMEOUT = 30;
// Repetitions after the first attempt (at most MAX_RETRY + 1 requests per number).
inline constexpr int MAX_RETRY = 2;
// Seconds to wait before a repetition.
inline constexpr int RETRY_WAIT = 3;

// The address template of one part's file: the parts server
// ($TESSALOOM_PARTS_SERVER, else the configured host) followed by
// "/api/parts/{part_num}.stl". Throws Error when no server is configured.
std::string BASE_URL();

// The default cache folder: ~/.tessaloom/stl_cache ($HOME at the time of the call).
std::filesystem::path CACHE_DIR();

// Overrides of the settings above for one client (the tests use short ones).
struct Tuning {
  std::chrono::milliseconds timeout{TIMEOUT * 1000};
  int max_retry = MAX_RETRY;
  std::chrono::milliseconds retry_wait{RETRY_WAIT * 1000};
  std::optional<std::filesystem::path> ca_file;  // default: http::default_ca_bundle()
  // The run's stop request: find throws Stopped between downloads, during a
  // wait before a repetition and within a moment during a download.
  const StopFlag* stop = nullptr;
};

}  // namespace remote_library

// Removes the file if it exists; a failure to remove it is ignored.
void _cleanup(const std::filesystem::path& path);

class RemoteLibrary : public StlSource {
 public:
  // Smallest acceptable STL file, in the cache and from a download.
  static constexpr std::uintmax_t MIN_STL_BYTES = 500;

  using Tuning = remote_library::Tuning;

  // Creates the cache folder with its parents (throws Error with the system's
  // message if that fails). `base_url` holds "{part_num}" where the
  // percent-encoded, lower-cased part number goes.
  explicit RemoteLibrary(std::optional<std::filesystem::path> cache_dir = std::nullopt,
                         std::optional<std::string> base_url = std::nullopt, Tuning tuning = {});
  ~RemoteLibrary() override;

  // One part (the number itself or its base number) or nothing; never throws
  // for server or network failures. `prefer_supports` is ignored.
  std::vector<LibraryPart> find(const std::string& part_num, bool prefer_supports = false) override;

  std::filesystem::path _cache_path(const std::string& part_num) const;
  std::optional<LibraryPart> _get_or_download(const std::string& part_num);
  std::optional<std::filesystem::path> _download(const std::string& part_num);

  std::filesystem::path cache_dir;
  std::string base_url;

 private:
  Tuning tuning_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace tessaloom::core
