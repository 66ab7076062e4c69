// What an existing set folder holds: every file, and the files a run does not write.
#include <gtest/gtest.h>

#include "core/set_folder.h"
#include "test_support.h"

using namespace tessaloom::core;
using tessaloom::test::TempDir;
using tessaloom::test::write_file;
namespace fs = std::filesystem;

// Each case fills a fresh "set" folder and checks two counts: files counts every file at any
// depth, and foreign counts those a run would not write. In the second case six of the seven are
// foreign: a loose note, a photo, "3001_Brick.stl" without a numbered suffix, an STL two folders
// deep, an STL at the top level, and a parts list saved as .csv rather than .xlsx. Only
// "Red/3001_Brick_1.stl" counts as a run's file.
TEST(CountSetFolder, TellsTheUsersFilesFromARunsFiles) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    long long total;
    long long foreign;
  };
  const Case cases[] = {
      {"a run's files only",
       {"Red/3001_Brick_1.stl", "Red/3001_Brick_12.stl", "Light Bluish Gray/3023'2_1.stl",
        "missing_parts.txt", "parts_list_moc.xlsx", "parts_colored_orca.3mf", "parts_colored_orca_2.3mf"},
       7,
       0},
      {"the user's files beside them",
       {"Red/3001_Brick_1.stl", "user_note.txt", "Red/photo.jpg", "Red/3001_Brick.stl", "notes/deep/x_1.stl",
        "3001_1.stl", "parts_list_moc.csv"},
       7,
       6},
      {"empty", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "set");
    for (const char* f : c.files) write_file(dir / "set" / f, "x");
    const auto count = count_set_folder(dir / "set");
    EXPECT_EQ(count.files, c.total);
    EXPECT_EQ(count.foreign, c.foreign);
  }
  // A folder that does not exist gives zero files; the call must return normally, because an
  // exception here would fail the test.
  EXPECT_EQ(count_set_folder("/nonexistent/folder").files, 0);
}
