/*
 * Chooses the thread count: the least of the cores, the cap and the items, but at least one.
 */
#include "core/base/parallel.h"

#include <algorithm>

namespace tessaloom::core {

std::size_t worker_threads(std::size_t items, std::size_t cap) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({cores, cap, items}));
}

}  // namespace tessaloom::core
