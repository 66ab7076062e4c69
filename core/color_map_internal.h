// Internals of color_map, shared with its tests.
#pragma once

#include <string>
#include <string_view>

namespace tessaloom::core {

// "Grey" → "Gray" everywhere, then the first "Trans " → "Trans-".
std::string _normalize_color(std::string_view name);

}  // namespace tessaloom::core
