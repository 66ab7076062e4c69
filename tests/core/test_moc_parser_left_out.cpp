// What a parts list holds but the run leaves out: rows that give no part,
// items of quantity 0, references that are no parts; negative quantities as
// errors of the file; ZIP bombs in .io archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "moc_parser_fixture.h"

namespace tessaloom::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

// Builds one LDraw type-1 line: the colour, position 0 0 0, the identity 3x3 matrix, then the
// referenced file. It ends in CRLF, so every LDraw case also feeds the parser Windows line ends.
std::string place(const std::string& color, const std::string& file) {
  return "1 " + color + " 0 0 0 1 0 0 0 1 0 0 0 1 " + file + "\r\n";
}

// One BrickStore item on a single line. ColorName is always Black, whatever colour id is passed,
// which is why the left-out texts end in "(Black)".
std::string bsx_item(const std::string& id, const std::string& color, const std::string& qty) {
  return "<Item><ItemID>" + id + "</ItemID><ItemTypeID>P</ItemTypeID><ColorID>" + color +
         "</ColorID><ColorName>Black</ColorName><Qty>" + qty + "</Qty></Item>\n";
}

std::string bsx(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BrickStoreXML>\n<Inventory>\n" + items +
         "</Inventory>\n</BrickStoreXML>\n";
}

// Renders each parsed part as "num xqty" in list order, so a whole list compares against one
// vector of strings.
Strings part_nums(const MocList& list) {
  Strings out;
  for (const MocPart& p : list.parts) out.push_back(p.part_num + " x" + std::to_string(p.quantity));
  return out;
}

// Each format keeps its readable parts and lists the rest in left_out, one reason per entry in
// file order. Items of quantity 0 are gathered into one summary entry at the end rather than
// reported per row.
TEST_F(MocParserTest, WhatIsLeftOutIsNamed) {
  struct Case {
    const char* label;
    std::string file, text;
    Strings parts, left_out;
  };
  const std::vector<Case> cases = {
      {"CSV rows that give no part, and quantity 0",
       "p.csv",
       "Part,Color,Quantity\n3001,0,2\n3002,0,1e3\n3003,x,1\n\"30\n04\",0,0\n3005,0,.\n",
       {"3001 x2"},
       {"line 3: 3002 — quantity '1e3' is not a whole number", "line 4: 3003 — colour 'x' is not a number",
        "line 7: 3005 — quantity '.' is not a whole number", "1 item of quantity 0: 30\n04 (Black)"}},
      {"BrickStore items of quantity 0 and an unreadable quantity",
       "inv.bsx",
       bsx(bsx_item("3001", "11", "4") + bsx_item("3024", "11", "0") + bsx_item("3023", "11", "0") +
           bsx_item("3022", "11", "2.5")),
       {"3001 x4"},
       {"line 7: 3022 — quantity '2.5' is not a whole number",
        "2 items of quantity 0: 3024 (Black), 3023 (Black)"}},
      {"LDCad lines without a count, colour or the usual form",
       "bin.pbg",
       "[options]\nkind=basic\n<items>\n3001.dat: [color=4] [count=2]\n3626bpb0001.dat: [color=14]\n"
       "3002.dat: [count=3]\n3003.DAT: [color=4] [count=1]\n",
       {"3001 x2"},
       {"line 5: 3626bpb0001.dat: [color=14] (no [count=])", "line 6: 3002.dat: [count=3] (no [color=])",
        "line 7: 3003.DAT: [color=4] [count=1] (not a part line)"}},
      {"LDraw references to model files it does not hold and to primitives",
       "doc.mpd",
       "0 FILE main.ldr\r\n" + place("4", "3001.dat") + place("4", "trains\\7730-goods-train.ldr") +
           place("4", "sub.ldr") + place("4", "sub.ldr") + "0 FILE sub.ldr\r\n" + place("16", "4-4cyli.dat") +
           place("16", "BOX4O8A.DAT") + place("16", "48\\1-4cyli.dat") + place("16", "3002.dat"),
       {"3001 x1", "3002 x2"},
       {"sub-model file not found: trains/7730-goods-train.ldr", "LDraw primitive, not a part: 4-4cyli x2",
        "LDraw primitive, not a part: BOX4O8A x2", "LDraw primitive, not a part: 1-4cyli x2"}},
  };
  // The cases differ only in file name and text, so the file's extension is what selects the
  // format read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MocList list = read_moc_file(write(c.file, c.text));
    EXPECT_THAT(part_nums(list), ElementsAreArray(c.parts));
    EXPECT_THAT(list.left_out, ElementsAreArray(c.left_out));
  }
}

// A negative quantity fails the whole file and names its line; the CSV message shows " -5 "
// trimmed to '-5'. A file that leaves no part at all also fails. The BSX all-zero case gets its
// own message, and the others give the count left out and the first reason.
TEST_F(MocParserTest, NegativeQuantitiesAndNothingButZeroFail) {
  struct Case {
    std::string file, text, message;
  };
  const std::vector<Case> cases = {
      {"p.csv", "Part,Color,Quantity\n3001,4,2\n3003,4, -5 \n",
       "Negative quantity in CSV file, line 3: '-5'"},
      {"inv.bsx", bsx(bsx_item("3001", "11", "4") + bsx_item("3003", "11", "-5")),
       "Negative quantity in BSX file, line 5: '-5'"},
      {"inv.bsx", bsx(bsx_item("3024", "11", "0")), "No parts found in inv.bsx: every item has quantity 0."},
      {"p.csv", "Part,Color,Quantity\n3001,4,1e3\n",
       "No parts found in CSV file (1 left out; the first: line 2: 3001 — quantity '1e3' is not a whole "
       "number)."},
      {"m.ldr", place("4", "4-4cyli.dat"),
       "No parts found in LDR file (1 left out; the first: LDraw primitive, not a part: 4-4cyli)."},
  };
  // Every case must throw, and the whole message is compared, not a prefix.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { read_moc_file(write(c.file, c.text)); }), c.message);
}

// ------------------------------------------------------------ ZIP bombs

void put16(std::string& out, unsigned v) {
  // ZIP fields are little-endian: low byte first.
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Written as two 16-bit halves, low half first, which keeps the little-endian order across all
// four bytes.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A .io archive whose one entry, model.ldr, inflates to `real` bytes of
// `line` repeated while its headers claim `claimed` bytes. Deflated in
// pieces, so making a large one takes little memory.
void write_io_bomb(const fs::path& path, std::uint64_t real, std::uint32_t claimed, const std::string& line) {
  // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocators.
  z_stream z{};
  // Level 1 is the fastest. Window bits of -15 give raw deflate with no zlib header or trailer,
  // the form ZIP method 8 stores. 8 is zlib's default memLevel.
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string piece;
  while (piece.size() < (1u << 20)) piece += line;
  // Trims the piece to whole lines so repeated pieces keep line boundaries. With the 37-byte part
  // line, 1048576 / 37 = 28339 lines, so the piece is 1048543 bytes; "0 STEP\n" gives 149796
  // lines, or 1048572 bytes.
  piece.resize((1u << 20) / line.size() * line.size());
  std::string deflated;
  std::vector<unsigned char> buffer(1 << 16);
  // crc32(0, nullptr, 0) yields zlib's initial CRC. The CRC covers the uncompressed bytes, as ZIP
  // requires.
  uLong crc = crc32(0, nullptr, 0);
  // The same piece is fed again and again until `real` bytes are consumed, and only the deflated
  // output is kept. Memory therefore follows the compressed size, not `real`. The final piece may
  // be shorter and may cut a line.
  for (std::uint64_t done = 0; done < real;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), real - done));
    done += n;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(n);
    // Z_FINISH is passed only with the last piece, so the stream is closed exactly once.
    const int flush = done == real ? Z_FINISH : Z_NO_FLUSH;
    // Keeps draining while deflate fills the whole buffer; a partly filled buffer means this input
    // is consumed, or the stream has ended after Z_FINISH.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      deflated.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  const std::string name = "model.ldr";
  // Fields shared, in this order, by the local header and the central directory entry. The
  // uncompressed size written is `claimed`, while the compressed size and CRC describe the real
  // data, so a reader can still find and inflate it.
  auto common = [&](std::string& out) {
    put16(out, 20);    // version needed
    put16(out, 0);     // flags
    put16(out, 8);     // deflate
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, static_cast<std::uint32_t>(crc));
    put32(out, static_cast<std::uint32_t>(deflated.size()));
    put32(out, claimed);
    put16(out, static_cast<unsigned>(name.size()));
    put16(out, 0);  // extra field
  };
  // The local file header starts at offset 0, followed by the name and then the deflated data.
  std::string zip;
  put32(zip, 0x04034b50);
  common(zip);
  zip += name + deflated;
  // The central directory's offset is kept for the end record.
  const std::uint32_t directory_at = static_cast<std::uint32_t>(zip.size());
  // Central directory entry: made-by, the shared fields, then comment length, disk start, internal
  // and external attributes, and the local header's offset (0).
  put32(zip, 0x02014b50);
  put16(zip, 20);  // made by
  common(zip);
  put16(zip, 0);  // comment
  put16(zip, 0);  // disk
  put16(zip, 0);  // internal attributes
  put32(zip, 0);  // external attributes
  put32(zip, 0);  // local header at 0
  zip += name;
  const std::uint32_t directory_bytes = static_cast<std::uint32_t>(zip.size()) - directory_at;
  // End of central directory record: disk numbers 0 and 0, one entry on this disk and one in all,
  // the directory's size and offset, and no comment.
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 1);
  put16(zip, 1);
  put32(zip, directory_bytes);
  put32(zip, directory_at);
  put16(zip, 0);
  test::write_file(path, zip);
}

// ru_maxrss is the process's peak resident set, in kilobytes on Linux. Because it is a peak it
// never falls, so a difference shows only memory that rises above every earlier high.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each bomb is refused with its figures, quickly and without holding the
// inflated text: the process's peak memory grows by far less than the text.
TEST_F(MocParserTest, IoBombsAreRefusedWithinBounds) {
  // One 3001 in colour 4 at the origin, 37 bytes. Each copy adds one to the part's quantity.
  const std::string part_line = "1 4 0 0 0 1 0 0 0 1 0 0 0 1 3001.dat\n";
  struct Case {
    const char* label;
    std::string line;
    std::uint64_t real;
    std::uint32_t claimed;
    std::string message_start, message_end;  // the archive's size stands between them
  };
  // The archive's size varies with the deflated length, so only the text around it is fixed.
  const std::string refused = "Cannot read bomb.io: its model model.ldr unpacks to ";
  const std::string limit = " MiB); models of up to 256 MiB are read.";
  // In the first case, 300 MiB is really inflated and exceeds the 256 MiB limit. In the second,
  // only 1 MiB is real, but the message reports the 2048 MiB claim. In the third, the claim of 200
  // MiB (209715200 bytes) is under the limit, so reading stops once the data passes it. Its empty
  // message_end makes EndsWith always hold.
  const std::vector<Case> cases = {
      {"a model that honestly inflates to 300 MiB", part_line, std::uint64_t{300} << 20, 300u << 20,
       refused + "300 MiB or more (the archive is ", limit},
      {"a header that claims 2 GiB", part_line, 1 << 20, 2048u << 20,
       refused + "2048 MiB or more (the archive is ", limit},
      // Read as far as the claim, the text streamed through and never held.
      {"a header that claims 200 MiB of a 300 MiB text", "0 STEP\n", std::uint64_t{300} << 20, 200u << 20,
       "Cannot read model.ldr inside bomb.io: it holds more than the 209715200 bytes its header gives", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path io = dir_ / "bomb.io";
    write_io_bomb(io, c.real, c.claimed, c.line);
    // Measured after the archive is written, so the generator's own memory use is not counted.
    const long rss_before = peak_rss_kb();
    const auto start = std::chrono::steady_clock::now();
    const std::string message = error_of([&] { read_moc_file(io); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_THAT(message, ::testing::StartsWith(c.message_start));
    EXPECT_THAT(message, ::testing::EndsWith(c.message_end));
    // Loose bounds that a sanitizer build meets too; such a bomb took 93 s
    // and 4.2 GB before.
    EXPECT_LT(seconds, 60.0);
    // 64 * 1024 kB is 64 MiB, far below the 300 MiB of text.
    EXPECT_LT(peak_rss_kb() - rss_before, 64 * 1024) << "kB";
  }
  // A model the same archive form holds whole is read.
  const fs::path io = dir_ / "fine.io";
  // The real and claimed sizes both equal 1000 lines (37000 bytes), so the text stays under every
  // limit and yields 3001 x1000.
  write_io_bomb(io, part_line.size() * 1000, static_cast<std::uint32_t>(part_line.size() * 1000), part_line);
  EXPECT_THAT(part_nums(read_moc_file(io)), ElementsAre("3001 x1000"));
}

}  // namespace
}  // namespace tessaloom::core
