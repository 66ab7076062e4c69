#include "core/partslist/resolve.h"

#include <exception>

#include "core/base/stop.h"

namespace tessaloom::core {

std::string resolve_set_num(const std::string& set_num, RebrickableClient& client) {
  if (set_num.find('-') != std::string::npos) return set_num;
  for (const char* suffix : {"-1", "-2", "-3"}) {
    const std::string candidate = set_num + suffix;
    try {
      client.get_set_name(candidate);
      return candidate;
    } catch (const Stopped&) {
      throw;
    } catch (const std::exception&) {
      // No such set, a refused key, no connection: try the next variant.
    }
  }
  return set_num;
}

}  // namespace tessaloom::core
