/*
 * Tests for reading parts lists: choosing a parser from the file name, the shared text helpers
 * (line splitting, UTF-8 checks, CSV records), and the Rebrickable CSV, BSX and PBG parsers with
 * their colour sources. The parser tests use the MocParserTest fixture: write puts a file in the
 * test folder and returns its path, error_of gives the message an action throws, and
 * write_colors_json, use_ldconfig and use_shipped_ldconfig set the colour data a parse then reads.
 * Each parser returns MocPart rows in file order, without merging, as part number, colour name,
 * hex and quantity. Bad rows are skipped or reported, and an empty result is an error.
 */
#include <gtest/gtest.h>

#include "core/partslist/moc_parser_internal.h"
#include "moc_parser_fixture.h"

namespace tessaloom::core {
namespace {

using Parts = std::vector<MocPart>;
using detail::read_csv_records;

// ------------------------------------------------------------ dispatch

TEST(MocDispatch, DetectFormat) {
  struct Case {
    const char* name;
    const char* format;
  };
  // Only the last extension counts, in any letter case, and ".mpd" is reported as "ldr". A name
  // that is only an extension, ends in a dot or has its dot in a folder name gives "unknown".
  for (const Case& c : {Case{"castle.csv", "csv"},
                        {"a/b/INV.BSX", "bsx"},
                        {"bin.Pbg", "pbg"},
                        {"m.LDR", "ldr"},
                        {"studio.model.io", "io"},
                        {"8002 - Droid.MPD", "ldr"},
                        {"io", "unknown"},
                        {".ldr", "unknown"},
                        {"model.", "unknown"},
                        {"dir.ldr/model", "unknown"}}) {
    EXPECT_EQ(detect_format(c.name), c.format) << c.name;
  }
}

TEST_F(MocParserTest, UnsupportedExtensions) {
  // The extension is shown lower-cased and empty when there is none. "a.b.ÉTÉ" shows ".été", so
  // lower-casing goes beyond ASCII.
  const std::string tail = ". Supported: .csv, .bsx, .pbg, .ldr, .mpd, .io";
  struct Case {
    const char* name;
    const char* ext;
  };
  for (const Case& c : {Case{"parts", ""},
                        {"parts.", ""},
                        {".ldr", ""},
                        {"Parts.TXT", ".txt"},
                        {"m.dat", ".dat"},
                        {"a.b.ÉTÉ", ".été"}}) {
    // The content is a valid LDraw line, so only the file name can cause the error.
    const auto path = write(c.name, "1 4 0 0 0 1 0 0 0 1 0 0 0 1 3001.dat\n");
    EXPECT_EQ(error_of([&] { parse_moc_file(path); }),
              std::string("Unsupported file format: ") + c.ext + tail)
        << c.name;
  }
}

TEST_F(MocParserTest, DispatchIgnoresLetterCase) {
  for (const char* name : {"MODEL.LDR", "Rover.Mpd"}) {
    const auto ldr = write(name, "0 FILE main.ldr\n1 4 0 0 0 1 0 0 0 1 0 0 0 1 3001.dat\n");
    // The MPD file goes through the LDraw parser. With no LDraw colour definitions loaded, code 4
    // is named "Color 4" yet still gets hex C91A09.
    EXPECT_EQ(parse_moc_file(ldr), (Parts{{"3001", "Color 4", "C91A09", 1}})) << name;
  }
  const auto csv = write("list.Csv", "Part,Color,Quantity\n3001,4,2\n");
  // Without a colour cache, the CSV colour name comes from the built-in table, as the colour test
  // further down shows.
  EXPECT_EQ(parse_moc_file(csv), (Parts{{"3001", "Red", "C91A09", 2}}));
  // A missing file's error names the file.
  EXPECT_NE(error_of([&] { parse_moc_file(dir_ / "missing.csv"); }).find("missing.csv"), std::string::npos);
}

// ------------------------------------------------------------ text helpers

TEST(MocText, LineEndsAndUtf8) {
  using L = std::vector<std::string>;
  struct Case {
    std::string text;
    L lines;
  };
  // Lines end at "\n", "\r\n" or a lone "\r", and a final terminator adds no empty line. In
  // "a\r\r\nb", the lone "\r" ends "a", then "\r\n" ends an empty line.
  for (const Case& c : {Case{"a\r\nb\rc\n\nd\r", L{"a", "b", "c", "", "d"}},
                        {"", L{}},
                        {"x", L{"x"}},
                        {"\r\n", L{""}},
                        {"a\r\r\nb\n", L{"a", "", "b"}},
                        {"\n\r", L{"", ""}}}) {
    L lines;
    detail::for_each_line(c.text, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, c.lines) << c.text;
  }
  // Malformed sequences are dropped, well-formed ones kept (also after long ASCII runs).
  const std::string ascii(21, 'a');
  // The expected string is the input without the bytes \xFF, \xE2\x82 and \xED\xA0\x80, while the
  // other multi-byte sequences and the ASCII around them are kept.
  EXPECT_EQ(detail::drop_invalid_utf8(ascii + "\xC3\xA9\xFF\xE2\x82 \xF0\x9F\x98\x80\xED\xA0\x80z"),
            ascii + "\xC3\xA9 \xF0\x9F\x98\x80z");
  EXPECT_TRUE(detail::valid_utf8(ascii + "\xE2\x80\x94" + ascii));
  // A sequence cut short at the end makes the whole string invalid.
  EXPECT_FALSE(detail::valid_utf8(ascii + "\xE2\x80"));
}

// ------------------------------------------------------------ CSV reader

TEST(CsvReader, QuotingAndLineBreaks) {
  using R = std::vector<std::vector<std::string>>;
  struct Case {
    std::string text;
    R records;
  };
  // Quotes only open a quoted field at the start of a field. Text after a closing quote is joined
  // on ("zw"), a quote elsewhere is kept literally, and an unclosed quote runs to the end of the
  // input. Blank lines give empty records, while a lone comma gives two empty fields. Spaces are
  // kept, and a final "\r" ends the last record.
  const std::vector<Case> cases = {
      {"a,b\r\nc,d", R{{"a", "b"}, {"c", "d"}}},
      {"a,\"b,\"\"c\"\"\",d\n", R{{"a", "b,\"c\"", "d"}}},
      {"\"multi\r\nline\",x\n\n,\n", R{{"multi\r\nline", "x"}, {}, {"", ""}}},
      {"x\"y,\"z\"w,\r", R{{"x\"y", "zw", ""}}},
      {"\"open,to the end\nstill", R{{"open,to the end\nstill"}}},
      {" a , b ,\"\"", R{{" a ", " b ", ""}}},
      {"", R{}},
      {"\r\n\r\nz", R{{}, {}, {"z"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_csv_records(c.text), c.records) << c.text;
}

// ------------------------------------------------------------ CSV parser

constexpr const char* COLORS_JSON = R"({
  "0": {"name": "Black", "hex": "05131D"},
  "4": {"name": "Red", "hex": "c91a09"},
  "15": {"name": "White", "hex": "FFFFFF"}
})";

TEST_F(MocParserTest, CsvRows) {
  // The cache holds ids 0, 4 and 15, with hex spelled as written, so "c91a09" comes out
  // lower-case.
  write_colors_json(COLORS_JSON);
  struct Case {
    const char* text;
    Parts parts;
  };
  // Rows whose spare flag reads yes, true or 1 (trimmed, any case) are left out. Part cells are
  // trimmed, so " 3003 " becomes "3003". Unknown id 99 becomes "Unknown" with hex CCCCCC, and in
  // the lower-case form a missing quantity cell drops the row.
  const std::vector<Case> cases = {
      // File order, no merging; colour hex as the cache holds it.
      {"Part,Color,Quantity\n3001,4,2\n3001,4,1\n 3003 ,15,0\n",
       {{"3001", "Red", "c91a09", 2}, {"3001", "Red", "c91a09", 1}, {"3003", "White", "FFFFFF", 0}}},
      // Spare flags.
      {"Part,Color,Quantity,Is Spare\na,4,1, YES "
       "\nb,4,1,False\nc,4,1,0\nd,4,1,no\ne,4,1,\nf,4,1,true\ng,4,1,1\n",
       {{"b", "Red", "c91a09", 1},
        {"c", "Red", "c91a09", 1},
        {"d", "Red", "c91a09", 1},
        {"e", "Red", "c91a09", 1}}},
      // Empty capitalised values take the defaults; bad numbers skip the row.
      {"Part,Color,Quantity\n3001,4,\n3002,,5\n3003,4,1.5\n3004,x,1\n3006,99,1\n,,\n",
       {{"3001", "Red", "c91a09", 1},
        {"3002", "Black", "05131D", 5},
        {"3006", "Unknown", "CCCCCC", 1},
        {"", "Black", "05131D", 1}}},
      // Short rows: a missing capitalised cell reads as empty.
      {"Part,Color,Quantity\n3001\n\n3002,4\n",
       {{"3001", "Black", "05131D", 1}, {"3002", "Red", "c91a09", 1}}},
      // Lower-case columns; an empty lower-case value is used as it is.
      {"part,color,quantity,is_spare\n3001,4,3,False\n3002,4,,False\n3003,4,2,True\n3004,15\n",
       {{"3001", "Red", "c91a09", 3}}},
      // Both forms: an empty capitalised value falls back to the lower-case one.
      {"Part,part,Color,Quantity\n,3009,4,1\n3010,x,4,1\n",
       {{"3009", "Red", "c91a09", 1}, {"3010", "Red", "c91a09", 1}}},
      // Byte-order mark, CRLF, quoted cells with commas, quotes and line breaks.
      {"\xEF\xBB\xBFPart,Color,Quantity\r\n\"30\"\"01, x\",4,\"2\"\r\n\"line\nbreak\",15,1\r\n",
       {{"30\"01, x", "Red", "c91a09", 2}, {"line\nbreak", "White", "FFFFFF", 1}}},
  };
  // Each case overwrites p.csv and compares the whole list in order.
  for (const Case& c : cases) EXPECT_EQ(parse_rebrickable_csv(write("p.csv", c.text)), c.parts) << c.text;
}

TEST_F(MocParserTest, CsvFailures) {
  write_colors_json(COLORS_JSON);
  // Returned for an elementId header, and also when an Element ID column appears beside Part.
  const std::string pab =
      "LEGO Pick-A-Brick CSV is not supported — it contains only Element IDs, not part numbers. Please "
      "export from "
      "Rebrickable instead.";
  // Column names are case-sensitive ("PART" does not count), and the header must be the first
  // line. The found columns are listed untrimmed, joined by commas, so "Name, Qty ,PART" shows as
  // "Name,  Qty , PART".
  const std::string unknown =
      "Unknown CSV format. Expected Rebrickable CSV with 'Part' column. Found columns: ";
  struct Case {
    std::string text;
    std::string message;
  };
  // The spare row is dropped without counting as left out, so only the bad-quantity row is
  // reported, with its line number. An oversized quantity is an error, not a skipped row. The bad
  // byte's position is zero-based: the header takes 20 bytes and "3001,4,2\n" 9 more, then "30"
  // fills positions 29 and 30, leaving 0xFF at 31.
  const std::vector<Case> cases = {
      {"elementId,quantity\n300121,2\n", pab},
      {"Part,Color,Element ID,Quantity\n3001,4,300121,2\n", pab},
      {"", unknown},
      {"\nPart,Color\n3001,4\n", unknown},
      {"Name, Qty ,PART\nx,1,y\n", unknown + "Name,  Qty , PART"},
      {"Part,Color,Quantity\n", "No parts found in CSV file."},
      {"Part,Color,Quantity,Is Spare\n3001,4,1,True\n3002,4,x,False\n",
       "No parts found in CSV file (1 left out; the first: line 3: 3002 — quantity 'x' is not a whole "
       "number)."},
      {"Part,Color,Quantity\n3001,4,99999999999\n", "Number out of range in CSV file: '99999999999'"},
      {"Part,Color,Quantity\n3001,4,2\n30\xFF"
       "1,4,2\n",
       "Cannot read p.csv: not valid UTF-8 text (byte 0xFF at position 31)."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { parse_rebrickable_csv(write("p.csv", c.text)); }), c.message);
}

TEST_F(MocParserTest, CsvColoursFromTheCacheThenTheBuiltInTable) {
  const auto csv = write("p.csv",
                         "Part,Color,Quantity\n3001,4,2\n3001,0,1\n3001,1146,1\n3001,-1,1\n"
                         "3001,9999,1\n3001,12345,1\n");
  // With no cache, ids come from the built-in table with upper-case hex. Ids 9999 and 12345 are
  // not there and fall back to "Unknown" with hex CCCCCC.
  const Parts builtin = {{"3001", "Red", "C91A09", 2},
                         {"3001", "Black", "05131D", 1},
                         {"3001", "Warm Pink", "F6B7BF", 1},
                         {"3001", "[Unknown]", "0033B2", 1},
                         {"3001", "[No Color/Any Color]", "05131D", 1},
                         {"3001", "Unknown", "CCCCCC", 1}};
  EXPECT_EQ(parse_rebrickable_csv(csv), builtin);
  // The cache wins for the ids it holds, even when Rebrickable renamed a colour since.
  write_colors_json(R"({"4": {"name": "Bright Red", "hex": "c91a09"}})");
  Parts cached = builtin;
  // Only the row for id 4 changes; the other ids still come from the built-in table although a
  // cache file now exists.
  cached[0] = {"3001", "Bright Red", "c91a09", 2};
  EXPECT_EQ(parse_rebrickable_csv(csv), cached);
}

TEST_F(MocParserTest, RebrickableColourCache) {
  // An id beyond int can never be looked up: it is left out, not an error.
  write_colors_json(R"({"4": {"name": "Red", "hex": "C91A09"}, "-1": {"name": "Unknown", "hex": "0033B2"},
                        "99999999999": {"name": "Far", "hex": "000000"},
                        "4": {"name": "Red again", "hex": "C91A0A"}})");
  // Duplicate ids keep the later entry, negative ids are kept, and an id beyond int is left out.
  const ColorTable table = detail::load_rebrickable_colors();
  ASSERT_EQ(table.size(), 2u);
  // begin() is 4 although -1 is smaller, so the table iterates in the order ids first appeared,
  // not in numeric order.
  EXPECT_EQ(table.begin()->first, 4);
  EXPECT_EQ(table.at(4), (ColorEntry{"Red again", "C91A0A"}));
  EXPECT_EQ(table.at(-1).hex, "0033B2");

  // A broken cache fails the CSV parse before the CSV file is opened.
  const auto missing_csv = dir_ / "absent.csv";
  struct Case {
    const char* json;
    const char* message_start;
  };
  for (const Case& c :
       {Case{"{\"4\": ", "Cannot read the colour cache "},
        {"{\"red\": {\"name\": \"Red\", \"hex\": \"C91A09\"}}", "Invalid colour id in the colour cache "},
        {"{\"4\": \"Red\"}", "Invalid colour entry 4 in the colour cache "},
        {"[1, 2]", "Cannot read the colour cache "}}) {
    write_colors_json(c.json);
    const std::string message = error_of([&] { parse_rebrickable_csv(missing_csv); });
    // rfind with position 0 is a starts-with test; the rest of the message is not fixed here.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
  }
}

// ------------------------------------------------------------ BSX

std::string bsx(const std::string& items,
                const std::string& decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>") {
  // Passing an empty decl leaves the document without an XML declaration, so the encoding tests
  // can supply their own.
  return decl + "\n<BrickStoreXML><Inventory>\n" + items + "</Inventory></BrickStoreXML>\n";
}
// "-" leaves an element out; `color_name` is written only when given.
std::string item(const std::string& type, const std::string& id, const std::string& color,
                 const std::string& qty, const char* color_name = nullptr) {
  std::string s = "<Item>";
  // An empty type also writes no ItemTypeID. A colour or quantity of "" writes an empty element,
  // which differs from "-", which writes none.
  if (!type.empty()) s += type == "-" ? "" : "<ItemTypeID>" + type + "</ItemTypeID>";
  s += "<ItemID>" + id + "</ItemID>";
  if (color != "-") s += "<ColorID>" + color + "</ColorID>";
  if (color_name) s += std::string("<ColorName>") + color_name + "</ColorName>";
  if (qty != "-") s += "<Qty>" + qty + "</Qty>";
  return s + "</Item>\n";
}

TEST_F(MocParserTest, BsxItems) {
  const std::string doc =
      bsx(item("P", " 3001 ", "11", "4") + item("M", "sw0001", "0", "1") + item("P", "3002", "", "1") +
          item("P", "3003", "-", "2") + item("P", "3004", "999", "-") + item("P", "3005", "30", "0") +
          item("P ", "3006", "1", "1") + item("p", "3007", "1", "1") + item("P", "3009", "5", "1.0") +
          item("P", "3010", "5", "") + "<Item><ItemTypeID/><ItemID>3011</ItemID></Item>" +
          item("P", "3001", "11", "4"));
  // Only an ItemTypeID of exactly "P" is kept, so "M", "P " and "p" are dropped, while ItemID is
  // trimmed. An empty ColorID or a Qty of "" or "1.0" drops the item. A missing ColorID gives
  // "(Not Applicable)" and a missing Qty gives 1. Id 999 becomes "Unknown" while id 30 becomes
  // "Color 30", and the repeated 3001 stays a separate row.
  EXPECT_EQ(parse_bsx(write("inv.bsx", doc)), (Parts{{"3001", "Black", "212121", 4},
                                                     {"3003", "(Not Applicable)", "CCCCCC", 2},
                                                     {"3004", "Unknown", "CCCCCC", 1},
                                                     {"3005", "Color 30", "CCCCCC", 0},
                                                     {"3001", "Black", "212121", 4}}));
}

TEST_F(MocParserTest, BsxColourNameFromTheFile) {
  // The file's name wins (BrickLink renames colours; the id keeps its hex);
  // an empty or blank name falls back to the table.
  const std::string doc = bsx(item("P", "3001", "13", "1", "Trans-Brown (Old Trans-Black)") +
                              item("P", "3002", "86", "1", " Light Bluish Gray ") +
                              item("P", "3003", "86", "1", "") + item("P", "3004", "11", "1", "  ") +
                              item("P", "3005", "30", "1", "Mystery") + item("P", "3006", "30", "1", ""));
  // A name from the file is trimmed and used even where the table has no hex for the id (30 keeps
  // CCCCCC).
  EXPECT_EQ(parse_bsx(write("inv.bsx", doc)), (Parts{{"3001", "Trans-Brown (Old Trans-Black)", "939484", 1},
                                                     {"3002", "Light Bluish Gray", "AFB5C7", 1},
                                                     {"3003", "Light Bluish Gray", "AFB5C7", 1},
                                                     {"3004", "Black", "212121", 1},
                                                     {"3005", "Mystery", "CCCCCC", 1},
                                                     {"3006", "Color 30", "CCCCCC", 1}}));
}

TEST_F(MocParserTest, BsxItemsAnywhereInDocumentOrder) {
  // The root itself may be an item; the names of other elements do not matter.
  const std::string doc =
      "<Item><ItemTypeID>P</ItemTypeID><ItemID>root</ItemID><ColorID>1</ColorID><Qty>1</Qty>"
      "<X><Item><ItemID>nested</ItemID><Qty>2</Qty><ColorID>2</ColorID><ItemTypeID>P</ItemTypeID></Item></X>"
      "<Item><ItemTypeID>P</ItemTypeID><ItemID>a&amp;b<![CDATA[<c>]]></ItemID></Item></Item>";
  // Items are taken in document order, outer item first, at any depth and with children in any
  // order. Entity and CDATA text join into one ItemID.
  EXPECT_EQ(parse_bsx(write("inv.bsx", doc)), (Parts{{"root", "White", "FFFFFF", 1},
                                                     {"nested", "Tan", "EED9A4", 2},
                                                     {"a&b<c>", "(Not Applicable)", "CCCCCC", 1}}));
}

TEST_F(MocParserTest, BsxEncodings) {
  // The part number holds raw single bytes and the empty decl leaves no declaration, so only the
  // declaration prepended in each case decides how they are read.
  const std::string body = bsx(item("P", "caf\xE9-\xA4", "1", "1"), "");
  struct Case {
    std::string decl;
    const char* part;
  };
  for (const Case& c : {Case{"<?xml version='1.0' encoding='ISO-8859-1'?>", "café-¤"},
                        {"<?xml version=\"1.0\" encoding=\"latin1\"?>", "café-¤"},
                        {"<?xml version=\"1.0\" encoding=\"Windows-1252\"?>", "café-¤"},
                        {"<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>", "café-€"}}) {
    // The first three encodings read the bytes alike, while ISO-8859-15 reads \xA4 as "€".
    EXPECT_EQ(parse_bsx(write("enc.bsx", c.decl + body)).at(0).part_num, c.part) << c.decl;
  }
  const std::string cp1252 =
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + bsx(item("P", "\x80", "1", "1"), "");
  EXPECT_EQ(parse_bsx(write("enc.bsx", cp1252)).at(0).part_num, "€");

  // UTF-16 with a byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // Little-endian UTF-16 is built by adding a zero byte after each byte after the FF FE mark,
  // which works only because the document is ASCII.
  for (char ch : bsx(item("P", "3001", "1", "2"), "<?xml version=\"1.0\" encoding=\"UTF-16\"?>")) {
    utf16 += ch;
    utf16 += '\0';
  }
  // The declaration inside says UTF-16 and the mark agrees, so the items parse as in UTF-8.
  EXPECT_EQ(parse_bsx(write("enc.bsx", utf16)), (Parts{{"3001", "White", "FFFFFF", 2}}));
  // UTF-8 with a byte-order mark.
  EXPECT_EQ(parse_bsx(write("enc.bsx", "\xEF\xBB\xBF" + bsx(item("P", "3001", "1", "2")))).size(), 1u);
}

TEST_F(MocParserTest, BsxFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The UTF-8 position is zero-based: the declaration and newline take 39 bytes, the wrapper 27,
  // "<Item>" and the ItemTypeID element 32, "<ItemID>" 8, and "30" two more, putting 0xC3 at 108.
  // The unsupported encoding's name is shown lower-cased.
  const std::vector<Case> cases = {
      {"<BrickStoreXML><Inventory><Item></Inventory></BrickStoreXML>",
       "Cannot read b.bsx: not well-formed XML (Start-end tags mismatch) at line 1, column 35"},
      {"", "Cannot read b.bsx: not well-formed XML (no root element)"},
      {"<a/><b/>", "Cannot read b.bsx: not well-formed XML (more than one root element)"},
      {"<a/>junk", "Cannot read b.bsx: not well-formed XML (text outside the root element)"},
      {bsx(item("P", "30\xC3", "1", "1")),
       "Cannot read b.bsx: not valid UTF-8 text (byte 0xC3 at position 108)."},
      {"<?xml version=\"1.0\" encoding=\"KOI8-R\"?><a/>",
       "Cannot read b.bsx: unsupported XML encoding 'koi8-r'"},
      {bsx(item("P", "3001", "1", "4294967296")), "Number out of range in BSX file: '4294967296'"},
      {bsx(item("M", "3001", "1", "1")), "No parts found in BSX file."},
      {"<BrickStoreXML/>", "No parts found in BSX file."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { parse_bsx(write("b.bsx", c.text)); }), c.message) << c.text;
}

// ------------------------------------------------------------ PBG

constexpr const char* SMALL_LDCONFIG =
    "0 Name: LDConfig.ldr\r\n"
    "0 !COLOUR Black CODE 0 VALUE #1B2A34 EDGE #808080\r\n"
    "0 !COLOUR Bright_Red   CODE  4   VALUE #b40000   EDGE #333333\r\n"
    "0 // 0 !COLOUR Commented_Out CODE 7 VALUE #A0A5A9 EDGE #333333\r\n"
    "0 !colour lower_case code 9 value #abcdef\r\n"
    "0 !COLOUR No_Hex CODE 10 VALUE #12345\r\n"
    "0 !COLOUR Beyond_Int CODE 99999999999 VALUE #123456\r\n"
    "0 !COLOUR Red CODE 4 VALUE #C91A09 EDGE #333333\r\n";

TEST_F(MocParserTest, LdrawColourDefinitions) {
  // With no LDConfig file in place, loading yields an empty table rather than an error.
  EXPECT_TRUE(detail::load_ldraw_color_info().empty());  // no file: no definitions
  // A code beyond int names no colour a file can use: it is left out.
  use_ldconfig(SMALL_LDCONFIG);
  const ColorTable defs = detail::load_ldraw_color_info();
  // Four codes remain: 0, 4, 7 and 9. The five-digit hex and the code beyond int are rejected,
  // underscores in names become spaces, hex is upper-cased and keywords match in any case.
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs.at(0), (ColorEntry{"Black", "1B2A34"}));
  EXPECT_EQ(defs.at(4), (ColorEntry{"Red", "C91A09"}));  // the later line wins, first position kept
  EXPECT_EQ(defs.begin()->first, 0);
  EXPECT_EQ(defs.at(7), (ColorEntry{"Commented Out", "A0A5A9"}));  // found anywhere on the line
  EXPECT_EQ(defs.at(9), (ColorEntry{"lower case", "ABCDEF"}));
  // load_ldraw_colors gives only the name for each code.
  EXPECT_EQ(detail::load_ldraw_colors().at(4), "Red");

  use_shipped_ldconfig();
  ASSERT_TRUE(std::filesystem::exists(LDCONFIG_PATH)) << LDCONFIG_PATH;
  const ColorTable shipped = detail::load_ldraw_color_info();
  // The shipped file's values, checked against entries that file holds.
  EXPECT_EQ(shipped.at(4), (ColorEntry{"Red", "B40000"}));
  EXPECT_EQ(shipped.at(16), (ColorEntry{"Main Colour", "FFFF80"}));
  EXPECT_EQ(shipped.at(71), (ColorEntry{"Light Bluish Grey", "969696"}));
}

TEST_F(MocParserTest, PbgLines) {
  const std::string text =
      "[options]\n"
      "kind=basic\n"
      "<items>\n"
      "3001.dat: [color=4] [count=2]\n"
      "  3001.dat: [color=4] [count=2]  \n"
      "3002.dat: [count=2] [color=4]\n"
      "3003.dat: [color=1] [color=2] [count=3] [color=5] [count=4] [count=6]\n"
      "3004-x_y.dat: [color=999] [count=0]\n"
      "pièce٣.dat: [color=16] [count=1]\n"
      "3005.DAT: [color=4] [count=2]\n"
      "3006.dat [color=4] [count=2]\n"
      "bad name.dat: [color=4] [count=2]\n";
  // Only lines of the form "name.dat: [color=N] [count=N]" count, after trimming. Other lines are
  // skipped without error: a wrong tag order, an upper-case ".DAT", a missing colon or a space in
  // the name. When tags repeat, the last colour and last count win (5 and 6 for 3003). Without
  // LDConfig names, a known colour is named by its hex, and an unknown one becomes "Color N" with
  // CCCCCC.
  EXPECT_EQ(parse_pbg(write("bin.pbg", text)), (Parts{{"3001", "C91A09", "C91A09", 2},
                                                      {"3001", "C91A09", "C91A09", 2},
                                                      {"3003", "C870A0", "C870A0", 6},
                                                      {"3004-x_y", "Color 999", "CCCCCC", 0},
                                                      {"pièce٣", "Color 16", "CCCCCC", 1}}));
  use_ldconfig(SMALL_LDCONFIG);
  // The small LDConfig names code 4 "Red". Code 1 is not in it, so its name is still its hex.
  EXPECT_EQ(parse_pbg(write("bin.pbg", "3001.dat: [color=4] [count=2]\n3002.dat: [color=1] [count=1]")),
            (Parts{{"3001", "Red", "C91A09", 2}, {"3002", "0055BF", "0055BF", 1}}));
}

TEST_F(MocParserTest, PbgFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // PBG keeps the byte-order mark, unlike CSV and BSX, so the first line fails the pattern. The
  // bad byte's position is zero-based: the first line with its newline is 30 bytes, so 0xFF is at
  // 30. An oversized count quotes the whole line.
  const std::vector<Case> cases = {
      // A byte-order mark spoils the first line.
      {"\xEF\xBB\xBF"
       "3001.dat: [color=4] [count=2]\n",
       "No parts found in PBG file (1 left out; the first: line 1: \xEF\xBB\xBF"
       "3001.dat: [color=4] [count=2] (not a part line))."},
      {"", "No parts found in PBG file."},
      {"3001.dat: [color=4] [count=2]\n\xFF\n",
       "Cannot read b.pbg: not valid UTF-8 text (byte 0xFF at position 30)."},
      {"3001.dat: [color=4] [count=99999999999]\n",
       "Number out of range in PBG file: '3001.dat: [color=4] [count=99999999999]'"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { parse_pbg(write("b.pbg", c.text)); }), c.message);
}

}  // namespace
}  // namespace tessaloom::core
