// LEGO colour names → filament colour names: the suggested filament and an
// alternative. Constant tables and pure look-ups, safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessaloom::core {

using ColorNameMap = std::map<std::string, std::string, std::less<>>;

// LEGO colour name → suggested filament name (exact, case-sensitive keys).
extern const ColorNameMap LEGO_TO_FILAMENT;
// LEGO colour name → alternative filament name (exact, case-sensitive keys).
extern const ColorNameMap LEGO_TO_ALTERNATIVE;

// The suggested filament for a LEGO colour name; "Unknown" when nothing fits.
// May be empty (a finish prefix with nothing after it).
std::string get_filament_color(std::string_view lego_color);

// The alternative filament for a LEGO colour name, or the empty text.
std::string get_filament_alternative(std::string_view lego_color);

}  // namespace tessaloom::core
