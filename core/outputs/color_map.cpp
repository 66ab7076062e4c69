/*
 * Turns a brick color name into a filament color name, and optionally into a second, alternative
 * filament color. get_filament_color tries the exact name in LEGO_TO_FILAMENT, then the name after
 * normalize_color, then strips a "Trans" or finish prefix and returns what remains.
 * get_filament_alternative looks up LEGO_TO_ALTERNATIVE by exact name only. Both tables are
 * constant and shared by every call.
 */
#include "core/outputs/color_map.h"
#include "core/outputs/color_map_internal.h"

#include <array>

namespace tessaloom::core {

// Many keys map to one filament name, e.g. "Sand Blue" and "Dark Azure" both give "Blue".
const ColorNameMap LEGO_TO_FILAMENT = {
    {"White", "White"},
    {"Black", "Black"},

    {"Red", "Red"},
    {"Trans-Red", "Red"},

    {"Blue", "Blue"},
    {"Medium Blue", "Blue"},
    {"Sand Blue", "Blue"},
    {"Trans-Blue", "Blue"},
    {"Trans-Light Blue", "Blue"},
    {"Fabuland Blue", "Blue"},
    {"Bright Light Blue", "Blue"},
    {"Dark Azure", "Blue"},

    {"Yellow", "Yellow"},
    {"Trans-Yellow", "Yellow"},
    {"Trans-Neon Yellow", "Yellow"},
    {"Bright Light Yellow", "Yellow"},
    {"Vibrant Yellow", "Yellow"},
    {"Neon Yellow", "Yellow"},  // BrickLink's name of Vibrant Yellow

    {"Green", "Green"},
    {"Sand Green", "Green"},
    {"Trans-Green", "Green"},
    {"Trans-Bright Green", "Green"},

    {"Orange", "Orange"},
    {"Dark Orange", "Orange"},
    {"Coral", "Orange"},
    {"Trans-Orange", "Orange"},
    {"Trans-Neon Orange", "Orange"},
    {"Fabuland Orange", "Orange"},
    {"Bright Light Orange", "Orange"},
    {"Neon Orange", "Orange"},
    {"Reddish Orange", "Orange"},

    {"Purple", "Purple"},
    {"Dark Purple", "Purple"},
    {"Medium Lavender", "Purple"},
    {"Lavender", "Purple"},
    {"Trans-Purple", "Purple"},
    {"Medium Lilac", "Purple"},
    {"Bright Lilac", "Purple"},
    {"Medium Violet", "Purple"},
    {"Lilac", "Purple"},  // BrickLink's name of Rebrickable's Medium Violet

    {"Brown", "Brown"},
    {"Reddish Brown", "Brown"},
    {"Dark Nougat", "Brown"},
    {"Fabuland Brown", "Brown"},
    {"Sienna", "Brown"},
    {"Trans Brown", "Brown"},  // a blank, not a hyphen
    // BrickLink's name of Trans-Brown in 2023, still in BrickStore files of that time.
    {"Trans-Brown (Old Trans-Black)", "Brown"},

    {"Tan", "Tan"},
    {"Dark Tan", "Tan"},
    {"Nougat", "Tan"},
    {"Light Nougat", "Tan"},
    {"Medium Nougat", "Tan"},
    {"Brick Yellow", "Tan"},

    {"Gray", "Gray"},
    {"Dark Bluish Gray", "Gray"},
    {"Dark Stone Gray", "Gray"},

    {"Light Gray", "Light Gray"},
    {"Light Bluish Gray", "Light Gray"},
    {"Medium Stone Gray", "Light Gray"},
    {"Light Stone Gray", "Light Gray"},
    {"Very Light Bluish Gray", "Light Gray"},  // BrickLink's name of Light Stone Gray

    {"Dark Gray", "Dark Gray"},
    {"Pearl Dark Gray", "Dark Gray"},

    {"Dark Red", "Dark Red"},
    {"Rust", "Dark Red"},

    {"Dark Blue", "Dark Blue"},
    {"Earth Blue", "Dark Blue"},

    {"Dark Green", "Dark Green"},
    {"Earth Green", "Dark Green"},

    {"Dark Brown", "Dark Brown"},

    {"Bright Pink", "Pink"},
    {"Pink", "Pink"},
    {"Trans-Pink", "Pink"},

    {"Magenta", "Magenta"},

    {"Lime", "Lime Green"},
    {"Yellow-Green", "Lime Green"},
    {"Trans-Neon Green", "Lime Green"},
    {"Spring Yellowish Green", "Lime Green"},
    {"Yellowish Green", "Lime Green"},
    {"Neon Green", "Lime Green"},

    {"Medium Azure", "Cyan"},

    {"Olive Green", "Olive"},
    {"Dark Olive Green", "Olive"},

    {"Flat Silver", "Silver"},
    {"Chrome Silver", "Silver"},

    {"Pearl Gold", "Gold"},
    {"Chrome Gold", "Gold"},
    {"Warm Gold", "Gold"},

    {"Trans-Clear", "Natural"},
    {"Trans-Black", "Smoke"},
    {"[No Color/Any Color]", "Unknown"},
    {"Dark Violet", "Dark Purple"},
};

// Second choices, often differing from the first: "Black" gives "Dark Gray" here but "Black" in
// LEGO_TO_FILAMENT. A name missing here has no alternative unless it starts with a Trans prefix.
const ColorNameMap LEGO_TO_ALTERNATIVE = {
    {"White", "Marble White"},  {"Black", "Dark Gray"},    {"Dark Bluish Gray", "Dark Gray"},
    {"Red", "Dark Red"},        {"Blue", "Dark Blue"},     {"Yellow", "Bright Yellow"},
    {"Green", "Dark Green"},    {"Orange", "Dark Orange"}, {"Purple", "Dark Purple"},
    {"Brown", "Dark Brown"},    {"Tan", "Beige"},          {"Light Bluish Gray", "Silver"},
    {"Reddish Brown", "Brown"}, {"Dark Red", "Brown"},     {"Dark Blue", "Blue"},
    {"Dark Green", "Green"},    {"Dark Tan", "Tan"},       {"Bright Pink", "Pink"},
    {"Pink", "Light Pink"},     {"Lime", "Yellow"},        {"Pearl Gold", "Yellow"},
    {"Sand Blue", "Gray"},      {"Sand Green", "Gray"},    {"Flat Silver", "Gray"},
    {"Trans-Clear", "Natural"}, {"Trans-Black", "Smoke"},
};

namespace {

// Gives a pointer to the stored value instead of a copy, or null when the key is absent; it stays
// valid because the tables are static.
const std::string* lookup(const ColorNameMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The rest of `text` after `prefix` when it begins with it.
bool strip_prefix(std::string_view text, std::string_view prefix, std::string_view& rest) {
  // Leaves `rest` untouched on a mismatch, so callers read it only after a true result.
  if (!text.starts_with(prefix)) return false;
  rest = text.substr(prefix.size());
  return true;
}

}  // namespace

// Spells every "Grey" as "Gray" (case-sensitive, so "grey" stays), then turns the first "Trans "
// into "Trans-": "Trans Light Grey" becomes "Trans-Light Gray".
std::string detail::normalize_color(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    // Skips all four characters on a match, so replaced text is never scanned again.
    if (name.substr(i).starts_with("Grey")) {
      out += "Gray";
      i += 4;
    } else {
      out += name[i++];
    }
  }
  // pos + 5 is the blank after "Trans"; only the first occurrence changes.
  if (auto pos = out.find("Trans "); pos != std::string::npos) out[pos + 5] = '-';
  return out;
}

// The table lookups come before the prefix rules, so a listed name such as "Pearl Gold" gives
// "Gold" from the table rather than by stripping.
std::string get_filament_color(std::string_view lego_color) {
  if (auto* v = lookup(LEGO_TO_FILAMENT, lego_color)) return *v;
  // Reached only on a miss, so "Trans Brown" is matched exactly above and never rewritten to
  // "Trans-Brown".
  if (auto* v = lookup(LEGO_TO_FILAMENT, detail::normalize_color(lego_color))) return *v;

  std::string_view rest;
  // The remainder is returned as it stands, neither normalized nor looked up: "Trans-Dark Pink"
  // gives "Dark Pink". A bare "Trans-" gives "Natural".
  if (strip_prefix(lego_color, "Trans-", rest) || strip_prefix(lego_color, "Trans ", rest))
    return rest.empty() ? std::string("Natural") : std::string(rest);

  // Only the first matching finish in this order is removed, and from the original name: "Metallic
  // Silver" gives "Silver", "Pearl Light Grey" gives "Light Grey".
  static constexpr std::array<std::string_view, 6> finishes = {"Pearl ",   "Metallic ", "Glitter ",
                                                               "Speckle ", "Opal ",     "Chrome "};
  for (auto prefix : finishes)
    if (strip_prefix(lego_color, prefix, rest)) return std::string(rest);

  // An empty name also ends here.
  return "Unknown";
}

// No normalization, so "Light Bluish Grey" has no alternative. "Trans-Clear" and "Trans-Black" are
// found here before the prefix test.
std::string get_filament_alternative(std::string_view lego_color) {
  if (auto* v = lookup(LEGO_TO_ALTERNATIVE, lego_color)) return *v;
  if (lego_color.starts_with("Trans-") || lego_color.starts_with("Trans ")) return "Natural";
  // The empty string stands for no alternative.
  return "";
}

}  // namespace tessaloom::core
