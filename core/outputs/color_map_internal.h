// Internals of color_map, shared with its tests.
#pragma once

#include <string>
#include <string_view>

namespace tessaloom::core {

namespace detail {

// "Grey" → "Gray" everywhere, then the first "Trans " → "Trans-".
std::string normalize_color(std::string_view name);

}  // namespace detail

}  // namespace tessaloom::core
