// The .xlsx parts list, read back with openpyxl (an independent reader).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/config.h"
#include "core/outputs/excel_export.h"
#include "core/outputs/excel_export_internal.h"
#include "test_support.h"

using namespace tessaloom::core;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A fixed interpreter path. reader_missing checks both it and its openpyxl module before any test
// reads a workbook.
const char* PYTHON = "/usr/bin/python3";

// Runs cmd through the shell and returns all of its standard output, read in 64 KiB chunks until
// fread returns 0. status receives pclose's wait status, or -1 when popen fails, and then the
// output is empty. Standard error is not captured unless cmd redirects it.
std::string run(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

// Whether the reader is there; the reason when it is not.
std::string reader_missing() {
  // An empty string means the reader can be used; any other value is the reason given when a test
  // is skipped.
  if (!fs::exists(PYTHON)) return "/usr/bin/python3 is not installed";
  int status = 0;
  run(std::string(PYTHON) + " -c 'import openpyxl' 2>/dev/null", status);
  if (status != 0) return "openpyxl is not installed for /usr/bin/python3 (Debian package python3-openpyxl)";
  return "";
}

// What openpyxl sees in the workbook (see tests/support/xlsx_dump.py).
json read_back(const fs::path& file) {
  // The dump script's path comes from TESSALOOM_SOURCE_DIR. A nonzero exit throws with whatever
  // the script printed; otherwise its standard output is parsed as the JSON description of the
  // workbook.
  int status = 0;
  std::string script = std::string(TESSALOOM_SOURCE_DIR) + "/tests/support/xlsx_dump.py";
  std::string out = run(std::string(PYTHON) + " '" + script + "' '" + file.string() + "'", status);
  if (status != 0) throw std::runtime_error("openpyxl could not read " + file.string() + ": " + out);
  return json::parse(out);
}

const json& sheet(const json& book, std::size_t i) {
  // at() throws on a missing key or index, so a sheet absent from the dump fails the test instead
  // of reading past the array.
  return book.at("sheets").at(i);
}

// One line per style: font, fill, alignment and border as a user sees them.
std::string style(const json& sheet, const std::string& ref) {
  const auto& cells = sheet.at("cells");
  // A cell missing from the dump reads as "unstyled", so the expectations can also require cells
  // to stay bare.
  if (!cells.contains(ref)) return "unstyled";
  const json& c = cells.at(ref);
  const json& f = c.at("font");
  // The size is cut to four characters, so 10 prints as "10.0" and 9 as "9.00".
  std::string s =
      f.at("name").get<std::string>() + " " + std::to_string(f.at("size").get<double>()).substr(0, 4);
  if (f.at("bold").get<bool>()) s += " bold";
  if (f.at("italic").get<bool>()) s += " italic";
  if (!f.at("underline").is_null()) s += " " + f.at("underline").get<std::string>();
  s += " text=" + (f.at("color").is_null() ? std::string("none") : f.at("color").get<std::string>());
  s += " fill=" + (c.at("fill").is_null() ? std::string("none") : c.at("fill").get<std::string>());
  const json& a = c.at("align");
  // Alignment appears only when the horizontal or the vertical value is set.
  if (!a.at(0).is_null() || !a.at(1).is_null())
    s += " align=" + a.at(0).get<std::string>() + "/" + a.at(1).get<std::string>();
  std::set<std::string> borders;
  // Each side becomes "style:colour" or "none". Four equal sides collapse to one value, and any
  // difference reads as "mixed".
  for (const auto& [side, b] : c.at("border").items())
    borders.insert(b.at(0).is_null() ? "none"
                                     : b.at(0).get<std::string>() + ":" + b.at(1).get<std::string>());
  s += " border=" + (borders.size() == 1 ? *borders.begin() : std::string("mixed"));
  return s;
}

// Values of the cells in rows 1..max_row and columns A..last_col (null when empty).
json grid(const json& sheet, char last_col) {
  // Columns are single letters from A to last_col. Rows run from 1 to the sheet's max_row, and
  // each cell the dump lacks becomes null.
  json rows = json::array();
  int max_row = sheet.at("max_row").get<int>();
  for (int r = 1; r <= max_row; ++r) {
    json row = json::array();
    for (char c = 'A'; c <= last_col; ++c) {
      std::string ref = std::string(1, c) + std::to_string(r);
      const auto& cells = sheet.at("cells");
      row.push_back(cells.contains(ref) ? cells.at(ref).at("value") : json());
    }
    rows.push_back(row);
  }
  return rows;
}

std::string link(const json& sheet, const std::string& ref) {
  // Throws when the cell is absent; a cell without a hyperlink yields an empty string.
  const json& l = sheet.at("cells").at(ref).at("link");
  return l.is_null() ? "" : l.get<std::string>();
}

// Expected style lines for header, total and body cells, in the form style() builds.
const std::string HEADER =
    "Arial 10.0 bold text=FFFFFFFF fill=FF2B3A52 align=center/center border=thin:FFCCCCCC";
const std::string TOTAL = "Arial 10.0 bold text=theme:1 fill=FFFFF2CC border=thin:FFCCCCCC";
const std::string TOTAL_CENTRED =
    "Arial 10.0 bold text=theme:1 fill=FFFFF2CC align=center/center border=thin:FFCCCCCC";
const std::string PLAIN = "Arial 10.0 text=theme:1 fill=none border=thin:FFCCCCCC";
const std::string CENTRED = "Arial 10.0 text=theme:1 fill=none align=center/center border=thin:FFCCCCCC";
const std::string BOLD_CENTRED =
    "Arial 10.0 bold text=theme:1 fill=none align=center/center border=thin:FFCCCCCC";

// A centred cell with the given fill; the text colour defaults to the theme colour seen on body
// cells.
std::string filled(const std::string& fill, bool bold, const std::string& text = "theme:1") {
  return std::string("Arial 10.0") + (bold ? " bold" : "") + " text=" + text + " fill=FF" + fill +
         " align=center/center border=thin:FFCCCCCC";
}
// The style of part-number cells on the unique sheet: bold, single underline and link colour over
// the status fill.
std::string link_style(const std::string& fill) {
  return "Arial 10.0 bold single text=FF0563C1 fill=FF" + fill + " align=center/center border=thin:FFCCCCCC";
}

class ExcelReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here makes each read-back test report why it did not run instead of failing.
    if (auto why = reader_missing(); !why.empty()) GTEST_SKIP() << "Workbook not read back: " << why;
  }
  // Each test gets its own temporary output directory.
  tessaloom::test::TempDir dir;
};

}  // namespace

TEST_F(ExcelReadBack, WholeWorkbookAsTheUserSeesIt) {
  AssemblyResult result;
  result.set_num = "75344-1";
  result.output_dir = dir.path();
  // The blank and whitespace-only entries add no rows. The remaining entry marks both 3002 lines
  // as missing, so here missing lines are matched by part number, not by colour or quantity.
  result.missing = {"3002 x1 (Light Bluish Gray)", "  ", ""};
  result.server_parts = {"3003", "3001a"};
  result.ldraw_parts = {"9"};
  const std::vector<SetPart> parts = {
      {"3001", "Red", 4, 2, false, "Brick 2 x 4"},
      {"3002", "Light Bluish Gray", 71, 1, false, ""},
      {"3003", "Black", 0, 3, false, "Brick 2 x 2"},
      {"3070bpr0007", "Trans-Clear", 47, 7, false, "Tile 1 x 1"},
      {"3002", "Red", 5, 3, false, "Brick 2 x 3"},
      {"9", "red", 99, 5, false, "Odd part"},
      {"3001a", "Medium Stone Gray", 808, 4, false, "Brick 2 x 4 A"},
      {"3001&P=x#y", "Black", 0, 2, false, "Evil"},
      {"10", "Trans-Clear", 47, 1, false, "Ten"},
      {"10", "blue", 3, 5, false, ""},
  };
  // Fills follow the colour id, not the name. Id 5 is named Green yet fills the Red 3002 line with
  // its hex. Id 99's "12345G" is not hex and falls back to CCCCCC. Id 808 sits exactly at the
  // text-colour threshold.
  const ColorTable colors = {{4, {"Red", "C91A09"}},    {0, {"Black", "05131D"}},   {5, {"Green", "00FF00"}},
                             {47, {"Clear", "FCFCFC"}}, {99, {"Broken", "12345G"}}, {808, {"Mid", "808080"}}};
  // An empty replacement, as for 3001, leaves the Replace cell empty.
  const std::map<std::string, std::string> replaced = {{"3070bpr0007", "3070b"}, {"3001", ""}};

  fs::path file = export_to_excel(result, parts, "Tower Crane: 2-in-1 (Set)", &colors, &replaced);
  // The file name joins the set number and the safe_name of the set name with underscores.
  EXPECT_EQ(file, dir.path() / "parts_list_75344-1_Tower_Crane_2-in-1_Set.xlsx");
  json book = read_back(file);
  ASSERT_EQ(book.at("sheets").size(), 2u);

  // Sheet "Parts": found lines, missing lines, total, colour summary.
  const json& p = sheet(book, 0);
  EXPECT_EQ(p.at("name"), "Parts");
  // Found lines keep their input order and missing lines follow them, without a source. The colour
  // summary sorts by total, highest first, then by case-folded name, then by first appearance.
  // Black, blue, Red and red all total 5, and Red comes before red because it appears first.
  json want = json::parse(R"J([
    ["Part Number","Source","Name","Quantity","Color","Filament","Alternative","Replace"],
    ["3001","📁 Local","Brick 2 x 4",2,"Red","Red","Dark Red",null],
    ["3003","🌐 Server","Brick 2 x 2",3,"Black","Black","Dark Gray",null],
    ["3070bpr0007","📁 Local","Tile 1 x 1",7,"Trans-Clear","Natural","Natural","replaced by 3070b"],
    ["9","🧱 LDraw","Odd part",5,"red","Unknown",null,null],
    ["3001a","🌐 Server","Brick 2 x 4 A",4,"Medium Stone Gray","Light Gray",null,null],
    ["3001&P=x#y","📁 Local","Evil",2,"Black","Black","Dark Gray",null],
    ["10","📁 Local","Ten",1,"Trans-Clear","Natural","Natural",null],
    ["10","📁 Local",null,5,"blue","Unknown",null,null],
    ["3002",null,null,1,"Light Bluish Gray","Light Gray","Silver",null],
    ["3002",null,"Brick 2 x 3",3,"Red","Red","Dark Red",null],
    [null,null,"TOTAL PARTS:","=SUM(D2:D11)",null,null,null,null],
    [null,null,null,null,null,null,null,null],
    [null,null,"TOTAL BY COLOR:","Quantity","Color",null,null,null],
    [null,null,null,8,"Trans-Clear",null,null,null],
    [null,null,null,5,"Black",null,null,null],
    [null,null,null,5,"blue",null,null,null],
    [null,null,null,5,"Red",null,null,null],
    [null,null,null,5,"red",null,null,null],
    [null,null,null,4,"Medium Stone Gray",null,null,null],
    [null,null,null,1,"Light Bluish Gray",null,null,null]
  ])J");
  EXPECT_EQ(grid(p, 'H'), want);

  // Columns A and B carry the status fill, which differs between local, server, LDraw and missing
  // lines. Summary colour cells use the hex of the first line with that name, so Red shows id 4's
  // fill, not id 5's.
  const std::pair<std::string, std::string> parts_styles[] = {
      {"A1", HEADER},
      {"H1", HEADER},
      {"A2", filled("C6EFCE", true)},
      {"B2", filled("C6EFCE", false)},
      {"C2", PLAIN},
      {"D2", CENTRED},
      {"E2", filled("C91A09", true, "FFFFFFFF")},
      {"F2", PLAIN},
      {"G2", PLAIN},
      {"H2", PLAIN},
      {"B3", filled("B8D4F0", false)},
      {"B5", filled("F8CBAD", false)},
      {"E3", filled("05131D", true, "FFFFFFFF")},
      {"E4", filled("FCFCFC", true, "FF000000")},
      {"E5", filled("CCCCCC", true, "FF000000")},  // not six hex digits
      {"E6", filled("808080", true, "FFFFFFFF")},  // brightness exactly 128
      {"A10", filled("FFC7CE", true)},
      {"B10", filled("FFC7CE", false)},
      {"E10", filled("CCCCCC", true, "FF000000")},  // no entry for the id
      {"A11", filled("FFC7CE", true)},
      {"E11", filled("00FF00", true, "FF000000")},
      {"A12", TOTAL},
      {"C12", TOTAL},
      {"D12", TOTAL_CENTRED},
      {"H12", TOTAL},
      {"C13", "unstyled"},
      {"C14", "Arial 10.0 bold text=FFFFFFFF fill=FF2B3A52 align=right/center border=thin:FFCCCCCC"},
      {"D14", HEADER},
      {"E14", HEADER},
      {"A15", "unstyled"},
      {"C15", "unstyled"},
      {"D15", BOLD_CENTRED},
      {"E15", filled("FCFCFC", true, "FF000000")},
      {"E16", filled("05131D", true, "FFFFFFFF")},
      {"E17", filled("CCCCCC", true, "FF000000")},
      {"E18", filled("C91A09", true, "FFFFFFFF")},  // the first line's colour id
      {"E19", filled("CCCCCC", true, "FF000000")},
      {"E20", filled("808080", true, "FFFFFFFF")},
      {"E21", filled("CCCCCC", true, "FF000000")},
  };
  for (const auto& [ref, s] : parts_styles) EXPECT_EQ(style(p, ref), s) << "Parts!" << ref;

  json widths = {{"A", 14}, {"B", 12}, {"C", 50}, {"D", 10}, {"E", 22}, {"F", 18}, {"G", 18}, {"H", 18}};
  for (auto& [col, w] : widths.items()) w = w.get<double>() + 0.7109375;  // the reader adds Excel's padding
  EXPECT_EQ(p.at("widths"), widths);
  // Only the header row and the header row of the colour summary get a set height.
  EXPECT_EQ(p.at("heights"), json({{"1", 22.0}, {"14", 20.0}}));
  EXPECT_EQ(p.at("freeze"), "A2");
  // The Parts sheet has no merged cells; the note row on the Unique Parts sheet is that sheet's
  // only merge.
  EXPECT_EQ(p.at("merged"), json::array());

  // Sheet "Unique Parts": one row per part number in code-point order.
  const json& u = sheet(book, 1);
  EXPECT_EQ(u.at("name"), "Unique Parts");
  // Quantities add up over colours: 10 gives 1 + 5 = 6 and 3002 gives 1 + 3 = 4. Each row takes
  // the first non-empty name seen, and the UNIQUE PARTS total counts part numbers, here 8.
  EXPECT_EQ(grid(u, 'C'), json::parse(R"J([
    ["Part Number","Name","Quantity"],
    ["10","Ten",6],
    ["3001","Brick 2 x 4",2],
    ["3001&P=x#y","Evil",2],
    ["3001a","Brick 2 x 4 A",4],
    ["3002","Brick 2 x 3",4],
    ["3003","Brick 2 x 2",3],
    ["3070bpr0007","Tile 1 x 1",7],
    ["9","Odd part",5],
    [null,"UNIQUE PARTS:",8],
    [null,null,null],
    ["ℹ️ This sheet lists unique parts regardless of color. The same part in different colors counts as one entry.",null,null]
  ])J"));
  const std::string base =
      std::string("https://") + config::BRICKLINK_CATALOG_HOST + "/v2/catalog/catalogitem.page?P=";
  EXPECT_EQ(link(u, "A2"), base + "10");
  // Reserved characters in the part number are percent-encoded in the link.
  EXPECT_EQ(link(u, "A4"), base + "3001%26P%3Dx%23y");
  EXPECT_EQ(link(u, "A8"), base + "3070bpr0007");
  // The name cell carries no link.
  EXPECT_EQ(link(u, "B2"), "");

  const std::pair<std::string, std::string> unique_styles[] = {
      {"A1", HEADER},
      {"C1", HEADER},
      {"A2", link_style("C6EFCE")},
      {"A6", link_style("FFC7CE")},  // missing in one colour: missing
      {"B2", PLAIN},
      {"C2", CENTRED},
      {"A10", TOTAL},
      {"B10", TOTAL},
      {"C10", TOTAL_CENTRED},
      {"A12", "Arial 9.00 italic text=FF888888 fill=none border=none"},
  };
  for (const auto& [ref, s] : unique_styles) EXPECT_EQ(style(u, ref), s) << "Unique Parts!" << ref;
  EXPECT_EQ(u.at("widths"), json({{"A", 18.7109375}, {"B", 55.7109375}, {"C", 12.7109375}}));
  EXPECT_EQ(u.at("heights"), json({{"1", 22.0}}));
  EXPECT_EQ(u.at("freeze"), "A2");
  EXPECT_EQ(u.at("merged"), json({"A12:C12"}));
}

TEST_F(ExcelReadBack, EmptyPartsList) {
  AssemblyResult result;
  result.set_num = "moc";
  result.output_dir = dir.path();

  fs::path file = export_to_excel(result, {}, "?!");
  // safe_name("?!") is empty, so the file name gets no trailing underscore.
  EXPECT_EQ(file, dir.path() / "parts_list_moc.xlsx");
  json book = read_back(file);

  const json& p = sheet(book, 0);
  // The total is still a formula, over the empty range D2:D1, and no colour summary follows it.
  EXPECT_EQ(grid(p, 'H'), json::parse(R"J([
    ["Part Number","Source","Name","Quantity","Color","Filament","Alternative","Replace"],
    [null,null,"TOTAL PARTS:","=SUM(D2:D1)",null,null,null,null]
  ])J"));
  EXPECT_EQ(style(p, "A2"), TOTAL);
  EXPECT_EQ(p.at("heights"), json({{"1", 22.0}}));

  const json& u = sheet(book, 1);
  EXPECT_EQ(grid(u, 'C'), json::parse(R"J([
    ["Part Number","Name","Quantity"],
    [null,"UNIQUE PARTS:",0],
    [null,null,null],
    ["ℹ️ This sheet lists unique parts regardless of color. The same part in different colors counts as one entry.",null,null]
  ])J"));
  // The note row moves up to row 4 and stays merged across columns A to C.
  EXPECT_EQ(u.at("merged"), json({"A4:C4"}));
}

TEST_F(ExcelReadBack, ColorSummaryKeepsFirstAppearanceOnTies) {
  // 64 names equal in total and in lower case, then one larger total: a
  // sort that is not stable would shuffle the 64.
  std::vector<SetPart> parts;
  std::vector<std::string> names;
  // 37 is odd, so (bits * 37 + 11) % 64 runs through all of 0..63, and its six low bits give 64
  // distinct casings of "abcdef", each totalling 2.
  for (int bits = 0; bits < 64; ++bits) {
    std::string name = "abcdef";
    for (int i = 0; i < 6; ++i)
      if ((bits * 37 + 11) % 64 & (1 << i)) name[i] = static_cast<char>(name[i] - 'a' + 'A');
    names.push_back(name);
    parts.push_back({"3001", name, 1, 2, false, "Brick"});
  }
  // Zebra's total of 3 must come first, and the 64 ties must then keep their input order.
  parts.push_back({"3002", "Zebra", 2, 3, false, "Plate"});
  AssemblyResult result;
  result.set_num = "1-1";
  result.output_dir = dir.path();

  json p = sheet(read_back(export_to_excel(result, parts)), 0);
  const json& cells = p.at("cells");
  // With 65 lines, first is 70: the header is row 1, the lines rows 2 to 66, the total row 67, the
  // gap row 68 and the block header row 69.
  const int first = static_cast<int>(parts.size()) + 5;  // after header, lines, total, gap, block header
  EXPECT_EQ(cells.at("E" + std::to_string(first)).at("value"), "Zebra");
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(cells.at("E" + std::to_string(first + 1 + i)).at("value"), names[i]) << i;
}

TEST_F(ExcelReadBack, ReplacesAnExistingFileAndKeepsAPartNumberTooLongForALink) {
  AssemblyResult result;
  result.set_num = "6020-1";
  result.output_dir = dir.path();
  fs::path dest = dir / "parts_list_6020-1_Magic_Shop.xlsx";
  // A stale file at the target path must be replaced, not kept or appended to.
  tessaloom::test::write_file(dest, "an older, broken parts list");
  const std::string overlong(2100, '7');  // beyond the 2079 characters a link may have

  EXPECT_EQ(
      export_to_excel(result, {{"3001", "Red", 4, 1, false, "Brick"}, {overlong, "Red", 4, 1, false, "Odd"}},
                      "Magic Shop"),
      dest);
  const json u = sheet(read_back(dest), 1);
  EXPECT_EQ(grid(u, 'C').at(1), json::parse(R"J(["3001","Brick",1])J"));
  EXPECT_EQ(grid(u, 'C').at(2), json({overlong, "Odd", 1}));
  // The over-long number still gets its row and its link style, only without a hyperlink.
  EXPECT_EQ(link(u, "A3"), "");
  EXPECT_EQ(style(u, "A3"), link_style("C6EFCE"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            1);  // no temporary left
}

TEST(ExcelExport, WriteFailuresRaiseAClearError) {
  tessaloom::test::TempDir dir;
  AssemblyResult result;
  result.set_num = "6020-1";

  struct Case {
    const char* what;
    fs::path output_dir;
    std::string set_num;
    std::string message;
  };
  // A directory with the output file's name makes the final write fail.
  fs::create_directories(dir / "blocked" / "parts_list_6020-1.xlsx");  // a folder where the file should go
  const Case cases[] = {
      {"missing folder", dir / "gone", "6020-1",
       "Could not write the Excel parts list '" + (dir / "gone").string()},
      {"target is a folder", dir / "blocked", "6020-1",
       "Could not write the Excel parts list '" + (dir / "blocked" / "parts_list_6020-1.xlsx").string() +
           "': "},
      {"separator in set number", dir.path(), "../../etc/x",
       "Cannot name the Excel parts list after the set number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    result.output_dir = c.output_dir;
    result.set_num = c.set_num;
    try {
      export_to_excel(result, {{"3001", "Red", 4, 1, false, "Brick"}});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // rfind(msg, 0) == 0 checks that the message starts with the expected text; any reason after
      // it goes unchecked.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // The blocking directory survives and nothing else is left beside it.
  EXPECT_TRUE(fs::is_directory(dir / "blocked" / "parts_list_6020-1.xlsx"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "blocked"), fs::directory_iterator()), 1);
}

TEST(ExcelExport, SafeName) {
  // Each inner blank becomes an underscore, while leading and trailing blanks vanish. Punctuation
  // such as ':', '(', '?', '/', '\\', '.' and the em dash is dropped. Letters, digits and '-'
  // stay, non-ASCII ones included, so " — " becomes "__".
  const std::pair<const char*, const char*> cases[] = {
      {"Tower Crane: 2-in-1 (Set)", "Tower_Crane_2-in-1_Set"},
      {"  a  b  ", "a__b"},
      {"Café — Ⅻ ½ 中文", "Café__Ⅻ_½_中文"},
      {"?!", ""},
      {"", ""},
      {"a/b\\..c", "abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(excel::detail::safe_name(in), out) << in;
}

TEST(ExcelExport, AutoTextColor) {
  // Leading '#' signs are ignored and case does not matter. Values that are not hex, such as
  // "GG0000" or "", give black text. 808080 gives white, so white wins at exactly 128.
  const std::pair<const char*, const char*> cases[] = {
      {"808080", "FFFFFF"},  // exactly 128
      {"818181", "000000"},   {"CCCCCC", "000000"}, {"05131D", "FFFFFF"}, {"#FFFFFF", "000000"},
      {"##000000", "FFFFFF"}, {"ffff00", "000000"}, {"0000FF", "FFFFFF"}, {"FFF", "000000"},
      {"", "000000"},         {"GG0000", "000000"}, {"12345", "FFFFFF"},  // last pair read as one digit
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(excel::detail::auto_text_color(in), out) << in;
}

TEST(ExcelExport, CatalogUrlEncodesThePartNumber) {
  const std::string base =
      std::string("https://") + config::BRICKLINK_CATALOG_HOST + "/v2/catalog/catalogitem.page?P=";
  // Letters, digits and - . _ ~ pass unchanged. Every other byte is written as % and two
  // upper-case hex digits, so the UTF-8 bytes of é become %C3%A9.
  const std::pair<const char*, const char*> cases[] = {
      {"3001", "3001"},
      {"3626bpr0001", "3626bpr0001"},
      {"x-1.2_3~", "x-1.2_3~"},
      {"a&b=c#d", "a%26b%3Dc%23d"},
      {"1/../x?y", "1%2F..%2Fx%3Fy"},
      {"é %", "%C3%A9%20%25"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(excel::detail::catalog_url(in), base + out) << in;
}
