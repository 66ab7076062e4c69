/*
 * Drives parse_ldr and parse_io with small documents written on the spot, then checks the exact
 * parts, colours and counts, or the exact error text. The LDR tests cover how type-1 lines become
 * (part, colour) entries, how placed sub-models multiply their contents and pass on the placing
 * colour, and when parsing stops with an error. The .io tests build Studio-style ZIP archives with
 * make_zip. IoParserTest points TMPDIR at a private folder, so each case can also check that
 * nothing is left behind.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "moc_parser_fixture.h"

namespace tessaloom::core {
namespace {

using Parts = std::vector<MocPart>;
namespace fs = std::filesystem;

// A type-1 line placing `file` in `colour`.
std::string place(const std::string& color, const std::string& file) {
  // The identity matrix at the origin fills the twelve numbers, making the 15 tokens the parser
  // requires; for colour 4 and 3001.dat the line is 38 bytes long.
  return "1 " + color + " 0 0 0 1 0 0 0 1 0 0 0 1 " + file + "\r\n";
}

TEST_F(MocParserTest, LdrCountsTypeOneLines) {
  struct Case {
    std::string text;
    Parts parts;
  };
  // Without the shipped configuration, colours come out as "Color N", e.g. 4 as Color 4 with hex
  // C91A09.
  const std::vector<Case> cases = {
      // One entry per (part, colour) in order of first occurrence.
      {place("4", "3001.dat") + place("1", "3001.dat") + place("4", "3001.dat"),
       {{"3001", "Color 4", "C91A09", 2}, {"3001", "Color 1", "0055BF", 1}}},
      // Extensions may differ in letter case; part names may not.
      {place("4", "3001.dat") + place("4", "3001.DAT") + place("4", "3001A.dat") + place("4", "3001a.dat"),
       {{"3001", "Color 4", "C91A09", 2},
        {"3001A", "Color 4", "C91A09", 1},
        {"3001a", "Color 4", "C91A09", 1}}},
      // Sub-folders with either separator; a name with blanks is the whole
      // reference, and a dot before a blank starts no extension.
      {place("16", "s\\sub\\3002s01.dat") + place("16", "parts/s/3002s01.dat") +
           place("0", "8002 - 6642.dat") + place("0", "s\\8002 - 6642s01.dat \t") +
           place("0", "8002 - 6643.dat") + place("0", "model.sub.ldr") + place("0", "Rover v1.2 final"),
       {{"3002s01", "Color 16", "CCCCCC", 2},
        {"8002 - 6642", "Color 0", "05131D", 1},
        {"8002 - 6642s01", "Color 0", "05131D", 1},
        {"8002 - 6643", "Color 0", "05131D", 1},
        {"Rover v1.2 final", "Color 0", "05131D", 1}}},
      // Only "1 " lines with 15 tokens; malformed UTF-8 bytes are dropped.
      {"0 Untitled\r\n0 // FILE is only a word here\r\n1 4 0 0 0 1 0 0 0 1 0 0 0 3001.dat\r\n"
       "1\t4 0 0 0 1 0 0 0 1 0 0 0 1 3003.dat\r\n2 24 0 0 0 1 1 1\r\n   " +
           place("4",
                 "30\xFF"
                 "04.dat") +
           "\r\n" + place("7", "3005.dat"),
       {{"3004", "Color 4", "C91A09", 1}, {"3005", "Color 7", "9BA19D", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ldr(write("m.ldr", c.text)), c.parts) << c.text;

  use_shipped_ldconfig();
  // Once the shipped configuration is loaded, the same numbers take its names: 4 is Red, B40000,
  // and 16 at the top level stays 16, as Main Colour.
  EXPECT_EQ(parse_ldr(write("m.ldr", place("4", "3001.dat") + place("16", "3001.dat"))),
            (Parts{{"3001", "Red", "B40000", 1}, {"3001", "Main Colour", "FFFF80", 1}}));
}

TEST_F(MocParserTest, LdrFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The first case fails the whole file even though a valid line comes first. The binary case
  // holds NUL bytes, so its 26-byte length is given explicitly, and none of its lines is a type-1
  // line.
  const std::vector<Case> cases = {
      {place("4", "3001.dat") + place("0x2FF0000", "3001.dat"),
       "Invalid colour number in LDR file: '0x2FF0000'"},
      {place("4.0", "3001.dat"), "Invalid colour number in LDR file: '4.0'"},
      {place("99999999999", "3001.dat"), "Colour number out of range in LDR file: '99999999999'"},
      {"0 Empty model\n0 STEP\n", "No parts found in LDR file."},
      {"", "No parts found in LDR file."},
      {std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\0 junk \xFF\xFE\x00\x01 1 2 3",
                   26),
       "No parts found in LDR file."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { parse_ldr(write("m.ldr", c.text)); }), c.message);
}

// ------------------------------------------------------------ sub-models

TEST_F(MocParserTest, LdrExpandsSubModels) {
  // Traced: Wheel Set placed in 1 gives 3641 and, through sub/axle.ldr in 16, two 3705 in colour
  // 1. Placed again in 16 at the top level, it keeps 16, and 4624 stays 0 and so sums to 2.
  // References match definitions whatever their case and separator. custom part.dat is counted as
  // a part, not expanded. stray.dat after NOFILE, unused.ldr, the undefined trains\other.ldr and
  // the second Wheel Set definition add nothing.
  const std::string doc = "0 FILE Main.ldr\r\n0 Main model\r\n0 !LDRAW_ORG Model\r\n" +
                          place("4", "3001.dat") + place("1", "Wheel Set.ldr") +
                          place("16", "wheel set.LDR") + place("2", "sub\\axle.ldr") +
                          place("4", "custom part.dat") + place("4", "trains\\other.ldr") + "0 NOFILE\r\n" +
                          place("4", "stray.dat") + "0 FILE Wheel Set.ldr\r\n" + place("16", "3641.dat") +
                          place("0", "4624.dat") + place("16", "sub/axle.ldr") +
                          "0 NOFILE\r\n"
                          "0 FILE sub/axle.ldr\r\n" +
                          place("16", "3705.dat") + place("16", "3705.dat") +
                          "0 FILE custom part.dat\r\n0 Embedded part\r\n0 !LDRAW_ORG Unofficial_Part\r\n" +
                          place("16", "4-4cyli.dat") + "0 FILE unused.ldr\r\n" + place("4", "9999.dat") +
                          "0 FILE Wheel Set.ldr\r\n" + place("4", "duplicate-definition.dat");
  EXPECT_EQ(parse_ldr(write("doc.ldr", doc)), (Parts{{"3001", "Color 4", "C91A09", 1},
                                                     {"3641", "Color 1", "0055BF", 1},
                                                     {"4624", "Color 0", "05131D", 2},
                                                     {"3705", "Color 1", "0055BF", 2},
                                                     {"3641", "Color 16", "CCCCCC", 1},
                                                     {"3705", "Color 16", "CCCCCC", 2},
                                                     {"3705", "Color 2", "237841", 2},
                                                     {"custom part", "Color 4", "C91A09", 1}}));
}

TEST_F(MocParserTest, LdrSubModelsMultiply) {
  // Lines before the first "0 FILE" form the first model.
  std::string doc = place("4", "body.ldr") + place("4", "body.ldr") + place("15", "body.ldr");
  doc += "0 FILE body.ldr\n" + place("16", "wheel.ldr") + place("16", "wheel.ldr") + place("1", "3001.dat");
  doc += "0 FILE wheel.ldr\n" + place("16", "3641.dat") + place("0", "4624.dat");
  // Traced: body is placed twice in 4 and once in 15, and each body holds two wheels. So 3641 gets
  // 2×2=4 in colour 4 and 1×2=2 in 15, 4624 keeps 0 for 3×2=6, and 3001 keeps 1 for 3.
  EXPECT_EQ(parse_ldr(write("doc.ldr", doc)), (Parts{{"3641", "Color 4", "C91A09", 4},
                                                     {"4624", "Color 0", "05131D", 6},
                                                     {"3001", "Color 1", "0055BF", 3},
                                                     {"3641", "Color 15", "FFFFFF", 2}}));
}

TEST_F(MocParserTest, LdrSubModelFailures) {
  // 32 levels that each place the next twice: 2^32 pieces do not fit.
  std::string doubling;
  // l0 through l31 each place the next twice, so the one 3001 in l32 is reached 4294967296 times.
  for (int i = 0; i < 32; ++i)
    doubling += "0 FILE l" + std::to_string(i) + ".ldr\n" + place("4", "l" + std::to_string(i + 1) + ".ldr") +
                place("4", "l" + std::to_string(i + 1) + ".ldr");
  doubling += "0 FILE l32.ldr\n" + place("4", "3001.dat");
  std::string deep;
  // d0 through d1000 each place the next, a chain 1001 placings long.
  for (int i = 0; i < 1001; ++i)
    deep += "0 FILE d" + std::to_string(i) + ".ldr\n" + place("4", "d" + std::to_string(i + 1) + ".ldr");

  struct Case {
    std::string text;
    std::string message;
  };
  // Cycle names match regardless of case (C.LDR finds c.ldr) and are reported as the FILE lines
  // spell them. In the last case b.ldr is never placed, so the empty first model leaves no parts.
  const std::vector<Case> cases = {
      {"0 FILE a.ldr\n" + place("4", "b.ldr") + "0 FILE b.ldr\n" + place("16", "C.LDR") + "0 FILE c.ldr\n" +
           place("16", "3001.dat") + place("1", "B.LDR"),
       "LDR file has a sub-model that contains itself: b.ldr → c.ldr → b.ldr"},
      {"0 FILE a.ldr\n" + place("4", "A.ldr"),
       "LDR file has a sub-model that contains itself: a.ldr → a.ldr"},
      {doubling, "Too many pieces in LDR file: more than 2147483647 of part 3001 in colour 4."},
      {deep, "LDR file nests sub-models more than 1000 levels deep."},
      {"0 FILE a.ldr\n0 FILE b.ldr\n" + place("4", "3001.dat"), "No parts found in LDR file."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { parse_ldr(write("doc.ldr", c.text)); }), c.message);
}

// ------------------------------------------------------------ Studio .io

// Entries are encrypted with the old ZIP password scheme when `password` is given,
// as Studio before 2.24 wrote them.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
              const char* password = nullptr) {
  int error = 0;
  // ZIP_TRUNCATE replaces any archive already at path. An ASSERT in this void helper returns from
  // it and marks the test failed.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    // With freep 0 libzip does not free the buffer; the caller's strings must live until zip_close
    // writes them.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_NE(src, nullptr);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // Stored uncompressed, so each entry's bytes appear verbatim in the archive, which the corrupt
    // case relies on when it finds and edits them.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (password) {
      ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE, password),
                0);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

class IoParserTest : public MocParserTest {
 protected:
  // While each test runs, TMPDIR points at tmp_, so any temporary file the parser makes lands
  // where temp_folder_empty looks. The earlier value is kept for TearDown.
  void SetUp() override {
    MocParserTest::SetUp();
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // If the earlier value was unset or empty, TMPDIR is unset again.
    if (old_tmpdir_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    MocParserTest::TearDown();
  }
  bool temp_folder_empty() const { return fs::is_empty(tmp_.path()); }

  test::TempDir tmp_;
  std::string old_tmpdir_;
};

TEST_F(IoParserTest, ParsesTheFirstLdrEntry) {
  const auto io = dir_ / "model.io";
  // The parser picks the first entry ending in .ldr in any letter case, here sub/Model2.LDR, even
  // inside a folder. Through its sub-model it gives two 3001 in colour 4, while model.ldr with
  // 3002 is ignored.
  make_zip(io, {{".info", "Studio 2.24"},
                {"thumbnail.png", "\x89PNG"},
                {"sub/Model2.LDR",
                 "\xEF\xBB\xBF"
                 "0 FILE main.ldr\r\n" +
                     place("4", "sub.ldr") + place("4", "sub.ldr") + "0 FILE sub.ldr\r\n" +
                     place("16", "3001.dat")},
                {"model.ldr", place("1", "3002.dat")}});
  EXPECT_EQ(parse_io(io), (Parts{{"3001", "Color 4", "C91A09", 2}}));
  EXPECT_EQ(parse_moc_file(io), (Parts{{"3001", "Color 4", "C91A09", 2}}));
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(IoParserTest, FailuresLeaveNoTemporaryFile) {
  const auto no_ldr = dir_ / "no-ldr.io";
  // An entry ending in .ldr.bak is not taken as an .ldr entry.
  make_zip(no_ldr, {{"model.lxfml", "<LXFML/>"}, {"model.ldr.bak", place("4", "3001.dat")}});
  const auto bad_colour = dir_ / "bad-colour.io";
  make_zip(bad_colour, {{"model.ldr", place("#4", "3001.dat")}});
  const auto no_parts = dir_ / "no-parts.io";
  make_zip(no_parts, {{"model.ldr", "0 nothing\r\n"}});

  // A stored entry with one byte changed fails its checksum.
  const std::string payload = place("4", "3001.dat") + std::string(200, '0');
  const auto corrupt = dir_ / "corrupt.io";
  make_zip(corrupt, {{"model.ldr", payload}});
  std::string bytes = test::read_file(corrupt);
  // The placed line is 38 bytes, so offset 40 falls in the zero padding. The text still parses,
  // and only the stored CRC reveals the change.
  bytes[bytes.find(payload) + 40] = '9';
  test::write_file(corrupt, bytes);

  const auto truncated = dir_ / "truncated.io";
  make_zip(truncated, {{"model.ldr", payload}});
  // 150 bytes keep the start of the entry but lose the directory at the end of the archive, so
  // libzip does not recognise it.
  test::write_file(truncated, test::read_file(truncated).substr(0, 150));

  const auto junk = write("junk.io", std::string(1000, '\x7F'));
  const auto encrypted = dir_ / "Old Studio.io";
  // Encrypted with the traditional PKWARE scheme. The expected message names the file and asks for
  // a newer save.
  make_zip(encrypted, {{".info", "Studio 2.22"}, {"model.ldr", place("4", "3001.dat")}}, "secret");

  struct Case {
    fs::path path;
    std::string message;
  };
  for (const Case& c :
       {Case{no_ldr, "No .ldr file found inside .io archive."},
        {bad_colour, "Invalid colour number in LDR file: '#4'"},
        {no_parts, "No parts found in LDR file."},
        {corrupt, "Cannot read model.ldr inside corrupt.io: CRC error"},
        {truncated, "Cannot open truncated.io as a ZIP archive: Not a zip archive"},
        {junk, "Cannot open junk.io as a ZIP archive: Not a zip archive"},
        {encrypted,
         "Old Studio.io was saved encrypted by BrickLink Studio; re-save it in Studio 2.24 or "
         "later, or export it as LDraw."}}) {
    EXPECT_EQ(error_of([&] { parse_io(c.path); }), c.message) << c.path;
    // Checked after every failure, whichever step raised it.
    EXPECT_TRUE(temp_folder_empty()) << c.path;
  }
  // A missing file gives the system's error text, not a fixed message.
  EXPECT_NE(error_of([&] { parse_io(dir_ / "absent.io"); }).find("No such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace tessaloom::core
