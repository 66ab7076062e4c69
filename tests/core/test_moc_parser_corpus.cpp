// Every file of the shared corpus of real files through every parser: each
// one gives parts or a clear Error, never a crash or another exception. The
// corpus lies beside the repository; without it these tests fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "moc_parser_fixture.h"

namespace tessaloom::core {
namespace {

namespace fs = std::filesystem;
using Parts = std::vector<MocPart>;

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(test::corpus_dir(), ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class CorpusTest : public MocParserTest {
 protected:
  void SetUp() override {
    MocParserTest::SetUp();
    ASSERT_TRUE(fs::is_directory(test::corpus_dir()))
        << "corpus folder " << test::corpus_dir() << " is absent; it is needed";
    use_shipped_ldconfig();
  }
};

bool plausible(const MocPart& p) {
  return p.color_hex.size() == 6 &&
         p.color_hex.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos &&
         !p.color_name.empty();
}

TEST_F(CorpusTest, EveryFileThroughEveryParser) {
  using Parser = Parts (*)(const fs::path&);
  const std::pair<const char*, Parser> parsers[] = {{"csv", parse_rebrickable_csv},
                                                    {"bsx", parse_bsx},
                                                    {"pbg", parse_pbg},
                                                    {"ldr", parse_ldr},
                                                    {"io", parse_io},
                                                    {"any", parse_moc_file}};
  int tried = 0;
  for (const fs::path& file : corpus_files()) {
    for (const auto& [name, parser] : parsers) {
      ++tried;
      try {
        const Parts parts = parser(file);
        EXPECT_FALSE(parts.empty()) << name << " " << file;
        for (const MocPart& p : parts) EXPECT_TRUE(plausible(p)) << name << " " << file << " " << p.part_num;
      } catch (const Error& e) {
        EXPECT_GT(std::string(e.what()).size(), 10u) << name << " " << file;
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << " " << file << ": not an Error: " << e.what();
      }
    }
  }
  EXPECT_GT(tried, 0);
}

// What the program makes of the files that a user would pick.
TEST_F(CorpusTest, ExpectedOutcomes) {
  const fs::path c = test::corpus_dir();
  struct Outcome {
    const char* file;
    std::size_t entries;  // 0: an error starting with `error`
    const char* error;
  };
  const Outcome outcomes[] = {
      {"csv/rebrickable_parts.csv", 3, ""},
      {"csv/lego_pab_parts.csv", 0, "LEGO Pick-A-Brick CSV is not supported"},
      {"csv/brick-finder_input_part-color-quantity.csv", 7, ""},
      {"bsx/brickstore_parts.bsx", 3, ""},
      // Items of quantity 0 (31 and 4 of them) are left out.
      {"bsx/brickstore_parts_4643-1-power-boat-transporter.bsx", 93, ""},
      {"bsx/brickstore_parts_3180-1-tank-truck_crlf.bsx", 97, ""},
      {"io/Antline Connection - Off.io", 0,
       "Antline Connection - Off.io was saved encrypted by BrickLink Studio; re-save it in Studio 2.24 or "
       "later, or export it as LDraw."},
      {"io/Chamberlock.io", 0, "Chamberlock.io was saved encrypted by BrickLink Studio"},
      // Its hoses are drawn with primitives (534 × 4-4cyli, 2,256 × box4o8a): no parts.
      {"ldr/8002 - Destroyer Droid.mpd", 82, ""},
      {"stl/3001.stl", 0, "Unsupported file format: .stl"},
  };
  for (const Outcome& o : outcomes) {
    if (o.entries) {
      EXPECT_EQ(parse_moc_file(c / o.file).size(), o.entries) << o.file;
    } else {
      const std::string message = error_of([&] { parse_moc_file(c / o.file); });
      EXPECT_EQ(message.rfind(o.error, 0), 0u) << o.file << ": " << message;
    }
  }
}

// Real files kept in the repository (they run without the corpus).
TEST_F(MocParserTest, RealFixtures) {
  use_shipped_ldconfig();
  const fs::path d = test::data_dir() / "moc";
  const Parts f138 = parse_ldr(d / "ferrari-f138.mpd");
  ASSERT_EQ(f138.size(), 23u);
  EXPECT_EQ(f138.front(), (MocPart{"10039", "Black", "1B2A34", 1}));
  // The wheel sub-model is placed four times; its parts in colour 16 take the placing colour.
  EXPECT_EQ(f138.back(), (MocPart{"74967p01", "Black", "1B2A34", 4}));
  EXPECT_EQ(f138[21], (MocPart{"30028", "Rubber Black", "1B2A34", 4}));
  EXPECT_EQ(f138[13], (MocPart{"40190 - 93589p01", "Red", "B40000", 1}));  // an embedded part, blanks and all

  // Four embedded parts whose names begin alike stay four parts.
  const Parts rover = parse_moc_file(d / "31066-rover.mpd");
  std::vector<std::string> embedded;
  for (const MocPart& p : rover)
    if (p.part_num.rfind("31066", 0) == 0) embedded.push_back(p.part_num);
  EXPECT_EQ(embedded,
            (std::vector<std::string>{"31066 - 3665a", "31066 - 11291", "31066 - 3626cp80", "31066 - 2447"}));

  const Parts car = parse_moc_file(d / "car.ldr");
  long pieces = 0;
  for (const MocPart& p : car) pieces += p.quantity;
  EXPECT_EQ(car.size(), 32u);
  EXPECT_EQ(pieces, 61);

  const Parts csv = parse_moc_file(d / "brick-finder-input.csv");
  ASSERT_EQ(csv.size(), 7u);
  EXPECT_EQ(csv.front(), (MocPart{"30150", "Medium Nougat", "AA7D55", 81}));  // the built-in table, no cache
}

// Multi-part models: checked against an independent count of the expanded
// models; no sub-model may show up as a part.
TEST_F(CorpusTest, MultiPartModelsExpandSubModels) {
  const fs::path c = test::corpus_dir();
  struct Case {
    const char* file;
    std::size_t entries;
    long pieces;
  };
  for (const Case& m : {Case{"ldr/6382 - Fire Station.mpd", 98, 383},
                        {"ldr/8002 - Destroyer Droid.mpd", 82, 1074},
                        {"ldr/10497 - Galaxy Explorer.mpd", 278, 1233},
                        {"io/Portal - Figures & Secrets (Bricklink Validated).io", 87, 230}}) {
    const Parts parts = fs::path(m.file).extension() == ".io" ? parse_io(c / m.file) : parse_ldr(c / m.file);
    long pieces = 0;
    for (const MocPart& p : parts) pieces += p.quantity;
    EXPECT_EQ(parts.size(), m.entries) << m.file;
    EXPECT_EQ(pieces, m.pieces) << m.file;
  }

  for (const fs::path& file : corpus_files()) {
    if (file.parent_path().filename() != "ldr") continue;
    // Names as a type-1 line gives them (the whole name without its extension).
    std::set<std::string> sub_models, embedded_parts;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("0 FILE ", 0) != 0) continue;
      std::string name = line.substr(7, line.find_first_of("\r") - 7);
      const bool dat = name.size() > 4 && name.substr(name.size() - 4) == ".dat";
      (dat ? embedded_parts : sub_models).insert(name.substr(0, name.rfind('.')));
    }
    if (sub_models.empty()) continue;
    for (const MocPart& p : parse_ldr(file))
      EXPECT_EQ(sub_models.count(p.part_num), 0u) << file << " " << p.part_num;
  }
}

}  // namespace
}  // namespace tessaloom::core
