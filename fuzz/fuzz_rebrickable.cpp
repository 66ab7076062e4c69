// The Rebrickable client's JSON readers, through its three cache files (the
// answers go through the same reader): each input is written as all three. A
// cache file that cannot be read is fetched again; the address given makes
// that fetch fail at once, without any network.
#include "core/base/error.h"
#include "core/partslist/rebrickable.h"
#include "fuzz_support.h"

using tessaloom::core::RebrickableClient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RebrickableClient client(
      "fuzz-key", {.cache_dir = tessaloom::fuzz::work_dir() / "cache", .base_url = "nonet://fuzz"});
  for (const char* name : {"f-1.json", "f-1_info.json", "colors.json"})
    tessaloom::fuzz::write_input(data, size, std::string("cache/") + name);
  auto attempt = [](auto&& call) {
    try {
      call();
    } catch (const tessaloom::core::Error&) {
    }
  };
  attempt([] { client.get_set_parts("f-1", true); });
  attempt([] { client.get_set_name("f-1"); });
  attempt([] { client.get_colors(); });
  return 0;
}
