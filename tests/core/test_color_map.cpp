// LEGO colour name → filament names.
#include <gtest/gtest.h>

#include <set>

#include "core/outputs/color_map.h"
#include "core/outputs/color_map_internal.h"

using namespace tessaloom::core;

namespace {

// Collects the distinct targets of a name map, so the checks below compare which names a table can
// yield, whichever keys lead there and however often a target repeats.
std::set<std::string> values_of(const ColorNameMap& map) {
  std::set<std::string> out;
  for (const auto& [k, v] : map) out.insert(v);
  return out;
}

}  // namespace

TEST(ColorMap, TablesHaveTheirSizesAndTargetNames) {
  // 92 keys reach 28 distinct filament names and 26 keys reach 21 alternatives, so an added key, a
  // dropped key or a new target name fails one of these checks.
  EXPECT_EQ(LEGO_TO_FILAMENT.size(), 92u);
  EXPECT_EQ(
      values_of(LEGO_TO_FILAMENT),
      (std::set<std::string>{"White",     "Black",      "Red",       "Blue",       "Yellow",     "Green",
                             "Orange",    "Purple",     "Brown",     "Tan",        "Gray",       "Light Gray",
                             "Dark Gray", "Dark Red",   "Dark Blue", "Dark Green", "Dark Brown", "Pink",
                             "Magenta",   "Lime Green", "Cyan",      "Olive",      "Silver",     "Gold",
                             "Natural",   "Smoke",      "Unknown",   "Dark Purple"}));
  EXPECT_EQ(LEGO_TO_ALTERNATIVE.size(), 26u);
  EXPECT_EQ(values_of(LEGO_TO_ALTERNATIVE),
            (std::set<std::string>{
                "Marble White", "Dark Gray",   "Dark Red",   "Dark Blue", "Bright Yellow", "Dark Green",
                "Dark Orange",  "Dark Purple", "Dark Brown", "Beige",     "Silver",        "Brown",
                "Blue",         "Green",       "Tan",        "Pink",      "Light Pink",    "Yellow",
                "Gray",         "Natural",     "Smoke"}));
}

TEST(ColorMap, NormalizeReplacesGreyAndFirstTransBlank) {
  // Only capitalised "Grey" becomes "Gray" and lower-case "grey" stays. Only the first "Trans "
  // has its blank turned into a hyphen, wherever it stands. "Glitter Trans Grey" shows both
  // rewrites in one string.
  EXPECT_EQ(detail::normalize_color("Light Bluish Grey"), "Light Bluish Gray");
  EXPECT_EQ(detail::normalize_color("Grey Grey grey"), "Gray Gray grey");
  EXPECT_EQ(detail::normalize_color("Trans Clear Trans Red"), "Trans-Clear Trans Red");
  EXPECT_EQ(detail::normalize_color("Glitter Trans Grey"), "Glitter Trans-Gray");
}

TEST(ColorMap, FilamentAndAlternative) {
  struct Case {
    const char* lego;
    const char* filament;
    const char* alternative;
  };
  // An empty alternative means there is none. Normalisation feeds only the filament lookup: "Light
  // Bluish Grey" gets the filament of "Light Bluish Gray" but not its "Silver" alternative. A
  // transparent name with no table entry yields what follows "Trans-" or "Trans " without
  // normalising it, or "Natural" when nothing follows, with "Natural" as its alternative. One
  // finish prefix is stripped and the rest is returned even when empty, so "Pearl " gives "". A
  // prefix needs its blank, so "Pearlescent White" is Unknown.
  const Case cases[] = {
      // Table entries that look like slips but are meant.
      {"Dark Purple", "Purple", ""},
      {"Dark Violet", "Dark Purple", ""},
      {"Trans Brown", "Brown", "Natural"},
      {"Dark Bluish Gray", "Gray", "Dark Gray"},
      {"Light Bluish Gray", "Light Gray", "Silver"},
      {"Sand Green", "Green", "Gray"},
      {"Pearl Gold", "Gold", "Yellow"},
      {"Pearl Dark Gray", "Dark Gray", ""},
      {"[No Color/Any Color]", "Unknown", ""},
      // BrickLink's spellings of colours that the table knows by another name.
      {"Neon Yellow", "Yellow", ""},
      {"Lilac", "Purple", ""},
      {"Trans-Brown (Old Trans-Black)", "Brown", "Natural"},
      {"Very Light Bluish Gray", "Light Gray", ""},
      // Normalisation applies to the filament only.
      {"Light Bluish Grey", "Light Gray", ""},
      {"Trans Clear", "Natural", "Natural"},
      // Transparent fallback: the rest as received, not looked up.
      {"Trans-Dark Pink", "Dark Pink", "Natural"},
      {"Trans-Medium Grey", "Medium Grey", "Natural"},
      {"Trans-", "Natural", "Natural"},
      {"Trans ", "Natural", "Natural"},
      {"Trans-Red", "Red", "Natural"},
      {"Trans-Clear", "Natural", "Natural"},
      {"Trans-Black", "Smoke", "Smoke"},
      // Finish prefixes, in order, rest unchanged.
      {"Metallic Silver", "Silver", ""},
      {"Glitter Trans-Clear", "Trans-Clear", ""},
      {"Pearl ", "", ""},
      {"Chrome Blue", "Blue", ""},
      {"Speckle Black-Silver", "Black-Silver", ""},
      {"Opal Trans-Light Blue", "Trans-Light Blue", ""},
      // No match at all; case matters.
      {"", "Unknown", ""},
      {"light gray", "Unknown", ""},
      {"Pearlescent White", "Unknown", ""},
  };
  // SCOPED_TRACE tags any failure with the input name, so a failing case can be picked out from
  // the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lego);
    EXPECT_EQ(get_filament_color(c.lego), c.filament);
    EXPECT_EQ(get_filament_alternative(c.lego), c.alternative);
  }
}
