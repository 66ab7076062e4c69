/*
 * Checks the built-in colour tables: the BrickLink and Rebrickable tables from id to name and hex,
 * the BrickLink table from id to name, and the LDraw table from id to hex. keys_of turns a table
 * into its keys in iteration order, and shared_values groups keys under a common value. With
 * these, each test pins sizes, key order, chosen entries and absent ids. One test compares both
 * full tables with CSV files in the shared test corpus, found through test::corpus_dir.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/partslist/color_tables.h"
#include "test_support.h"

namespace tessaloom::core {
namespace {

using Groups = std::map<std::string, std::vector<int>>;

// Values that stand under more than one key, with their keys in table order.
template <typename Table, typename Value>
Groups shared_values(const Table& table, Value value) {
  // Gathers every key under its value in iteration order, then keeps only values held by two or
  // more keys. Groups is a std::map, so the result is ordered by value and can be compared whole
  // with a literal.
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
  ASSERT_EQ(BRICKLINK_COLORS.size(), 214u);
  const std::vector<int> keys = keys_of(BRICKLINK_COLORS);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The keys are sorted and 255 is second to last, so 999 is the only id above 255.
  EXPECT_EQ(keys.front(), 0);
  EXPECT_EQ(keys[keys.size() - 2], 255);
  EXPECT_EQ(keys.back(), 999);
  EXPECT_EQ(BRICKLINK_COLORS.at(999), (ColorEntry{"Unknown", "CCCCCC"}));
  // Each hex must be exactly six upper-case hex digits, so lower-case or short values fail.
  for (const auto& [id, entry] : BRICKLINK_COLORS) {
    ASSERT_EQ(entry.hex.size(), 6u) << id;
    EXPECT_EQ(entry.hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  }
  // The name table follows the colour table id by id.
  ASSERT_EQ(keys_of(BRICKLINK_TO_NAME), keys);
  // The name table has the same keys in the same order as the colour table, and each name equals
  // that id's colour name.
  for (const auto& [id, name] : BRICKLINK_TO_NAME) EXPECT_EQ(name, BRICKLINK_COLORS.at(id).name);
}

TEST(ColorTables, BrickLinkEntries) {
  struct Case {
    int id;
    const char* name;
    const char* hex;
  };
  for (const Case& c : {Case{0, "(Not Applicable)", "CCCCCC"},  // BrickLink gives no RGB
                        {5, "Red", "B30006"},
                        {11, "Black", "212121"},
                        {13, "Trans-Brown", "939484"},
                        {85, "Dark Bluish Gray", "595D60"},
                        {86, "Light Bluish Gray", "AFB5C7"},
                        {101, "Glitter Trans-Clear", "EEEEEE"},
                        {159, "Glow In Dark White", "D9D9D9"},
                        {241, "Medium Tan", "FBC685"},
                        {251, "Trans-Black", "777777"}}) {
    EXPECT_EQ(BRICKLINK_COLORS.at(c.id), (ColorEntry{c.name, c.hex})) << c.id;
  }
  // The absent ids include gaps inside the range and ids just outside it, such as -1 and 256.
  for (int absent : {-1, 30, 174, 209, 256, 998}) EXPECT_FALSE(BRICKLINK_COLORS.contains(absent)) << absent;
}

TEST(ColorTables, RebrickableTableShapeAndEntries) {
  ASSERT_EQ(REBRICKABLE_COLORS.size(), 275u);
  const std::vector<int> keys = keys_of(REBRICKABLE_COLORS);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), -1);
  EXPECT_EQ(keys.back(), 9999);
  // Unlike the BrickLink check, this checks only the characters, not that there are six of them.
  for (const auto& [id, entry] : REBRICKABLE_COLORS)
    EXPECT_EQ(entry.hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  struct Case {
    int id;
    const char* name;
    const char* hex;
  };
  for (const Case& c : {Case{-1, "[Unknown]", "0033B2"},
                        {0, "Black", "05131D"},
                        {71, "Light Bluish Gray", "A0A5A9"},
                        {1105, "HO Azure", "1591CB"},  // lower-case digits in Rebrickable's table
                        {1147, "Blue Violet", "A3A9FF"},
                        {9999, "[No Color/Any Color]", "05131D"}}) {
    EXPECT_EQ(REBRICKABLE_COLORS.at(c.id), (ColorEntry{c.name, c.hex})) << c.id;
  }
}

// The built-in tables against the published tables in the shared corpus, row
// by row (read here with a plain split: no cell there is quoted).
TEST(ColorTables, EqualThePublishedTables) {
  struct Published {
    const char* file;
    const ColorTable* table;
    std::size_t rows;
  };
  // Rows are matched to table entries, not the other way round, so the 214-entry BrickLink table
  // can face a file of 213 rows.
  for (const Published& p : {Published{"bricklink/colors.csv", &BRICKLINK_COLORS, 213},
                             {"rebrickable/colors.csv", &REBRICKABLE_COLORS, 275}}) {
    const std::filesystem::path file = test::corpus_dir() / p.file;
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file << " is needed and absent";
    std::istringstream in(test::read_file(file));
    std::string line;
    std::getline(in, line);  // header
    std::size_t rows = 0;
    while (std::getline(in, line)) {
      // Strips the carriage return from CRLF lines. Blank lines are skipped and not counted.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::vector<std::string> cells;
      std::istringstream row(line);
      // getline with a ',' delimiter drops a final empty field, so the next line puts it back. For
      // example "0,(Not Applicable)," splits into "0" and "(Not Applicable)" and then gains "" as
      // its third cell, an empty hex.
      for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
      if (line.back() == ',') cells.emplace_back();
      ASSERT_GE(cells.size(), 3u) << line;
      // The table stores an empty hex as CCCCCC, and the hex is upper-cased to match the stored
      // form.
      std::string hex = cells[2].empty() ? "CCCCCC" : cells[2];
      for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // find returns a pointer, which is null for an unknown id. std::stoi throws on an id that is
      // not a number, which fails the test.
      const ColorEntry* entry = p.table->find(std::stoi(cells[0]));
      ASSERT_NE(entry, nullptr) << p.file << ": " << line;
      EXPECT_EQ(*entry, (ColorEntry{cells[1], hex})) << p.file << ": " << line;
      ++rows;
    }
    EXPECT_EQ(rows, p.rows) << p.file;
  }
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
  // Comparing whole maps means exactly these seven hex values are shared, each by exactly the two
  // ids listed, in ascending order.
  const Groups hexes = {
      {"C91A09", {4, 44}},  {"55A5AF", {11, 116}}, {"F2CD37", {14, 43}}, {"FFFFFF", {15, 511}},
      {"00852B", {37, 42}}, {"A05F35", {38, 484}}, {"FCFCFC", {40, 47}},
  };
  // An identity lambda is enough here because the LDraw values are plain hex strings rather than
  // entries.
  EXPECT_EQ(shared_values(LDRAW_COLOR_HEX, [](const std::string& hex) { return hex; }), hexes);
}

}  // namespace
}  // namespace tessaloom::core
