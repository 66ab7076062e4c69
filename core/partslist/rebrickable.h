// The Rebrickable API client (v3): a set's parts list, its name and the colour
// table, each kept for good in a JSON cache file in the user's home folder.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/records.h"
#include "core/base/stop.h"

namespace tessaloom::core {

namespace http {
class Client;
}

namespace rebrickable {

// Seconds allowed for connecting and for each wait for data.
inline constexpr int TIMEOUT = 15;

// ~/.tessaloom/cache ($HOME at the time of the call).
std::filesystem::path default_cache_dir();

// The API base ($TESSALOOM_REBRICKABLE_API, else the configured one), e.g.
// "https://rebrickable.com/api/v3/lego", without a final "/".
std::string configured_base_url();

// Overrides for one client (tests, self-hosted servers).
struct Settings {
  std::optional<std::filesystem::path> cache_dir;  // default default_cache_dir()
  std::optional<std::string> base_url;             // default configured_base_url()
  std::optional<std::filesystem::path> ca_file;    // default http::default_ca_bundle()
  std::chrono::milliseconds timeout{TIMEOUT * 1000};
  // The run's stop request: a request under way ends within a moment (Stopped).
  const StopFlag* stop = nullptr;
};

}  // namespace rebrickable

class RebrickableClient {
 public:
  // Creates the cache folder with its parents (Error with the system's message
  // on failure). The key is kept as given; it is sent only in the
  // Authorization header and never written anywhere.
  explicit RebrickableClient(std::string api_key, rebrickable::Settings settings = {});
  ~RebrickableClient();
  RebrickableClient(const RebrickableClient&) = delete;
  RebrickableClient& operator=(const RebrickableClient&) = delete;

  std::vector<SetPart> get_set_parts(const std::string& set_num, bool include_spares = false,
                                     bool force_refresh = false);
  ColorTable get_colors(bool force_refresh = false);
  // The set's name, or empty text when its record has none. Fetched once, ever.
  std::string get_set_name(const std::string& set_num);

  // All raw set-part records of all pages (a JSON array).
  nlohmann::ordered_json _fetch_all_pages(const std::string& set_num);
  // The parsed JSON answer of one GET. Throws Error:
  // "Rebrickable API error {code}: {reason}", "No connection: {reason}", or
  // the underlying failure's text.
  nlohmann::ordered_json _get(const std::string& url);
  static SetPart _parse_part(const nlohmann::ordered_json& record);

  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::string& base_url() const { return base_url_; }

  std::string api_key;

 private:
  nlohmann::ordered_json fetch_pages(std::string url);

  std::filesystem::path cache_dir_;
  std::string base_url_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace tessaloom::core
