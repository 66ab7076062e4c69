#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "color_tables.h"

namespace tessaloom::core {
namespace {

using Groups = std::map<std::string, std::vector<int>>;

// Values that stand under more than one key, with their keys in table order.
template <typename Table, typename Value>
Groups shared_values(const Table& table, Value value) {
  Groups all;
  for (const auto& [key, entry] : table) all[value(entry)].push_back(key);
  Groups shared;
  for (auto& [v, keys] : all) {
    if (keys.size() > 1) shared.emplace(v, keys);
  }
  return shared;
}

template <typename Table>
std::vector<int> keys_of(const Table& table) {
  std::vector<int> keys;
  for (const auto& kv : table) keys.push_back(kv.first);
  return keys;
}

TEST(ColorTables, BrickLinkTableShapeAndOrder) {
  ASSERT_EQ(BRICKLINK_COLORS.size(), 222u);
  const std::vector<int> keys = keys_of(BRICKLINK_COLORS);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), 0);
  EXPECT_EQ(keys[keys.size() - 2], 321);
  EXPECT_EQ(keys.back(), 999);
  EXPECT_EQ(BRICKLINK_COLORS.at(999), (ColorEntry{"Unknown", "CCCCCC"}));
  for (const auto& [id, entry] : BRICKLINK_COLORS) {
    ASSERT_EQ(entry.hex.size(), 6u) << id;
    EXPECT_EQ(entry.hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  }
  // The name table follows the colour table id by id.
  ASSERT_EQ(keys_of(BRICKLINK_TO_NAME), keys);
  for (const auto& [id, name] : BRICKLINK_TO_NAME) EXPECT_EQ(name, BRICKLINK_COLORS.at(id).name);
}

TEST(ColorTables, BrickLinkEntries) {
  struct Case {
    int id;
    const char* name;
    const char* hex;
  };
  for (const Case& c : {Case{0, "Black", "05131D"},
                        {18, "Tan", "E4CD9E"},
                        {26, "Tan", "E4CD9E"},
                        {95, "Aqua", "B3D7D1"},
                        {116, "Aqua", "B3D7D1"},
                        {239, "Aqua", "ADC3C0"},
                        {39, "Trans-Blue", "0020A0"},
                        {40, "Trans-Dark Blue", "0020A0"},
                        {305, "Phosph. White", "E0FFD0"},
                        {321, "Reddish Orange", "CA4C0B"}}) {
    EXPECT_EQ(BRICKLINK_COLORS.at(c.id), (ColorEntry{c.name, c.hex})) << c.id;
  }
  for (int absent : {48, 49, 142, 322, 998}) EXPECT_FALSE(BRICKLINK_COLORS.contains(absent)) << absent;
}

TEST(ColorTables, BrickLinkSharedNamesAndHexValues) {
  const Groups names = {
      {"Pink", {5, 77}},
      {"Dark Orange", {8, 233}},
      {"Medium Blue", {12, 73}},
      {"Brown", {16, 217}},
      {"Reddish Brown", {17, 192}},
      {"Tan", {18, 26}},
      {"Dark Tan", {19, 28}},
      {"Dark Red", {21, 154}},
      {"Sand Blue", {24, 151}},
      {"Trans-Orange", {35, 57}},
      {"Trans-Medium Blue", {41, 158}},
      {"Trans-Light Blue", {45, 143}},
      {"Trans-Bright Green", {46, 306}},
      {"Trans-Light Purple", {52, 310}},
      {"Metallic Gold", {65, 317}},
      {"Metallic Silver", {66, 80, 315}},
      {"Metallic Green", {67, 316}},
      {"Light Nougat", {78, 224}},
      {"Pearl White", {83, 183}},
      {"Pearl Dark Gray", {87, 148}},
      {"Bright Pink", {90, 236}},
      {"Dark Azure", {93, 237}},
      {"Medium Azure", {94, 238}},
      {"Aqua", {95, 116, 239}},
      {"Light Aqua", {96, 225}},
      {"Olive Green", {97, 241}},
      {"Pearl Very Light Gray", {99, 133}},
      {"Flat Silver", {104, 179}},
      {"Flat Dark Gold", {105, 178}},
      {"Medium Orange", {107, 185}},
      {"Dark Nougat", {108, 128}},
      {"Pearl Gold", {127, 180, 297}},
      {"Maersk Blue", {130, 313}},
      {"Pearl Copper", {134, 149}},
      {"Reddish Lilac", {189, 218}},
      {"Light Purple", {190, 222}},
      {"Bright Light Orange", {191, 231}},
      {"Rust", {193, 216}},
      {"Bright Purple", {198, 221}},
      {"Faded Green", {210, 228}},
      {"Turquoise", {211, 229}},
      {"Bright Light Blue", {212, 230}},
      {"Warm Gold", {244, 309}},
  };
  const Groups hexes = {
      {"A05F35", {8, 233}},
      {"478CC6", {12, 73}},
      {"BBE90B", {14, 27}},
      {"583927", {16, 217}},
      {"582A12", {17, 192}},
      {"E4CD9E", {18, 26}},
      {"958A73", {19, 28, 156}},
      {"0D325B", {20, 140, 196}},
      {"720012", {21, 154}},
      {"184632", {23, 141}},
      {"5A7184", {24, 151}},
      {"FCFCFC", {31, 100, 118}},
      {"635F61", {32, 132}},
      {"F08F1C", {35, 57, 123}},
      {"F8F177", {36, 311}},
      {"DAB000", {38, 129}},
      {"0020A0", {39, 40, 119}},
      {"559AB7", {41, 158}},
      {"84B68D", {42, 210, 228, 306}},
      {"CE1D9B", {43, 121}},
      {"A5A5CB", {44, 122}},
      {"68BCC5", {45, 126, 143}},
      {"D9E4A7", {46, 120}},
      {"FC97AC", {47, 124}},
      {"96709F", {52, 310}},
      {"1B2A34", {64, 318}},
      {"DBAC34", {65, 68, 244, 309, 317}},
      {"A5A9B4", {66, 80, 315}},
      {"899B5F", {67, 316}},
      {"A0A5A9", {71, 194}},
      {"6C6E68", {72, 76, 199}},
      {"58595B", {75, 81, 82}},
      {"F7BCDC", {77, 223}},
      {"F6AD9B", {78, 224}},
      {"F2F3F2", {83, 183}},
      {"575857", {87, 148}},
      {"4354A3", {89, 110, 213}},
      {"FF879C", {90, 236}},
      {"078BC9", {93, 237}},
      {"36AEBF", {94, 229, 238}},
      {"B3D7D1", {95, 116}},
      {"ADC3C0", {96, 225, 239}},
      {"77774E", {97, 241}},
      {"E6E3E0", {99, 133}},
      {"C0F500", {102, 117, 247}},
      {"FF8000", {103, 246}},
      {"898788", {104, 179}},
      {"B08D2A", {105, 178}},
      {"F9BA61", {107, 125, 185}},
      {"AD6140", {108, 128}},
      {"8320B7", {113, 114}},
      {"AA7F2E", {127, 180, 297}},
      {"6BADD6", {130, 313}},
      {"AE7A59", {134, 149}},
      {"7988A1", {135, 139}},
      {"DCBC81", {138, 150}},
      {"845E84", {153, 155}},
      {"7DBFDD", {184, 232}},
      {"8E4285", {189, 197, 218}},
      {"9391E4", {190, 198}},
      {"F8BB3D", {191, 231}},
      {"B31004", {193, 216}},
      {"9FC3E9", {212, 230}},
      {"FFF03A", {226, 227}},
      {"E2F99A", {235, 240}},
  };
  ASSERT_EQ(names.size(), 43u);
  ASSERT_EQ(hexes.size(), 65u);
  EXPECT_EQ(shared_values(BRICKLINK_COLORS, [](const ColorEntry& e) { return e.name; }), names);
  EXPECT_EQ(shared_values(BRICKLINK_COLORS, [](const ColorEntry& e) { return e.hex; }), hexes);
}

TEST(ColorTables, LdrawHexTable) {
  ASSERT_EQ(LDRAW_COLOR_HEX.size(), 89u);
  const std::vector<int> keys = keys_of(LDRAW_COLOR_HEX);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), 0);
  EXPECT_EQ(keys.back(), 511);
  for (int absent : {12, 13, 16, 20, 21}) EXPECT_FALSE(LDRAW_COLOR_HEX.contains(absent)) << absent;
  EXPECT_EQ(LDRAW_COLOR_HEX.at(4), "C91A09");
  EXPECT_EQ(LDRAW_COLOR_HEX.at(15), "FFFFFF");
  EXPECT_EQ(LDRAW_COLOR_HEX.at(511), "FFFFFF");
  EXPECT_EQ(LDRAW_COLOR_HEX.at(503), "CFE2F7");
  const Groups hexes = {
      {"C91A09", {4, 44}},  {"55A5AF", {11, 116}}, {"F2CD37", {14, 43}}, {"FFFFFF", {15, 511}},
      {"00852B", {37, 42}}, {"A05F35", {38, 484}}, {"FCFCFC", {40, 47}},
  };
  EXPECT_EQ(shared_values(LDRAW_COLOR_HEX, [](const std::string& hex) { return hex; }), hexes);
}

}  // namespace
}  // namespace tessaloom::core
