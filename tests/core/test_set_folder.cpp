// The set folder on disk: what an existing one holds, replacing it in one
// step, and clearing what a killed run left beside it and in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/base/error.h"
#include "core/setfolder/set_folder.h"
#include "test_support.h"

using namespace tessaloom::core;
using tessaloom::test::read_file;
using tessaloom::test::TempDir;
using tessaloom::test::write_file;
namespace fs = std::filesystem;

namespace {

// The names in `dir`, sorted; links and folders marked.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string() + (e.is_symlink() ? "@" : e.is_directory() ? "/" : ""));
  // directory_iterator gives no set order, so the names are sorted to make listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(CountSetFolder, TellsTheUsersFilesFromARunsFiles) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    long long total;
    long long foreign;
  };
  // Foreign files in these cases: a colour folder's STL without a numeric suffix, a file nested
  // one level deeper, an STL at the top level, a csv parts list and other names. A temporary file
  // counts as a run's only when its base name is a run's file and its suffix has six letters or
  // digits, so the three-character suffix, photo.jpg and notes.txt temps are foreign.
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
      {"the temporary files of a killed run",
       {"Red/3001_Brick_1.stl.tmp-Ab12Cd", "parts_colored_orca.3mf.tmp-Zz9999",
        "parts_list_moc.xlsx.tmp-000000", "Red/photo.jpg.tmp-abcdef", "Red/3001_Brick_1.stl.tmp-abc",
        "notes.txt.tmp-Ab12Cd"},
       6,
       3},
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
  // A missing folder counts as empty rather than throwing.
  EXPECT_EQ(count_set_folder("/nonexistent/folder").files, 0);
}

TEST(ReplaceSetFolder, TheNewFolderTakesTheOldOnesPlaceAndTheOldGoes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& set, const fs::path& elsewhere)> make_old;
  };
  const Case cases[] = {
      {"a folder",
       [](const fs::path& set, const fs::path&) {
         write_file(set / "Red/3001_1.stl", "old copy");
         write_file(set / "notes.txt", "old notes");
       }},
      // Only the link goes, never the folder it points to.
      {"a link to a folder elsewhere",
       [](const fs::path& set, const fs::path& elsewhere) {
         write_file(elsewhere / "keep.txt", "keep");
         fs::create_directory_symlink(elsewhere, set);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path out = dir / "out", set = out / "moc_Tower";
    fs::create_directories(out);
    c.make_old(set, dir / "elsewhere");
    // The new folder is made beside the set folder, under the set folder's name with a -new-
    // marker and six letters or digits, so that moving it into place stays inside one parent
    // folder.
    const fs::path made = make_new_set_folder(set);
    EXPECT_THAT(made.filename().string(),
                ::testing::MatchesRegex("moc_Tower\\.tessaloom-new-[A-Za-z0-9]{6}"));
    EXPECT_EQ(made.parent_path(), out);
    write_file(made / "Red/3001_1.stl", "new copy");

    // The old folder, or the link, is moved aside under an -old- name rather than deleted, and its
    // path is returned for a separate remove_old_set_folder call.
    const fs::path old_dir = put_new_set_folder_in_place(made, set);
    EXPECT_THAT(old_dir.filename().string(),
                ::testing::MatchesRegex("moc_Tower\\.tessaloom-old-[A-Za-z0-9]{6}"));
    remove_old_set_folder(old_dir);
    // Afterwards neither the -new- nor the -old- name is left in out.
    EXPECT_THAT(listing(out), ::testing::ElementsAre("moc_Tower/"));
    EXPECT_THAT(listing(set), ::testing::ElementsAre("Red/"));
    EXPECT_EQ(read_file(set / "Red/3001_1.stl"), "new copy");
    // Only the link case creates elsewhere, and removing the old link must leave the folder it
    // pointed to untouched.
    if (fs::exists(dir / "elsewhere")) {
      EXPECT_EQ(read_file(dir / "elsewhere/keep.txt"), "keep");
    }
  }
}

TEST(ReplaceSetFolder, ANewFolderThatCannotTakeThePlaceLeavesBothAsTheyWere) {
  TempDir dir;
  const fs::path set = dir / "moc_Tower";
  fs::create_directories(dir.path());
  const fs::path made = make_new_set_folder(set);
  write_file(made / "Red/3001_1.stl", "new copy");
  // The old one went away meanwhile: nothing to trade places with.
  try {
    // set was never created, so there is nothing to move aside and the call fails, naming set's
    // path.
    put_new_set_folder_in_place(made, set);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory: '" + set.string() + "'");
  }
  // The made folder keeps its -new- name and its content, and nothing appears at set.
  EXPECT_THAT(listing(dir.path()), ::testing::ElementsAre(made.filename().string() + "/"));
  EXPECT_EQ(read_file(made / "Red/3001_1.stl"), "new copy");
}

// Only folders (or links) named after this set folder with one of the two
// markers go; an old one that a kill left aside comes back when the set
// folder itself is missing.
TEST(SweepSetFolderTemps, RemovesWhatAKilledOverwriteLeftAndNothingElse) {
  struct Case {
    const char* name;
    bool set_exists;
    std::vector<std::string> folders, files;  // made beside the set folder, with a file each / as files
    std::vector<std::string> after;           // the listing afterwards
    int removed;
  };
  // The names that stay have a three-character suffix, a base name longer or shorter than
  // moc_Tower, a trailing extension or a different marker, or they are a file rather than a
  // folder. When the set folder is missing, an -old- folder is renamed back into its place, only
  // the removed -new- folder counts, and with nothing aside the set folder stays missing.
  const Case cases[] = {
      {"an unfinished new folder", true, {"moc_Tower.tessaloom-new-Ab12Cd"}, {}, {"moc_Tower/"}, 1},
      {"an old folder not yet removed", true, {"moc_Tower.tessaloom-old-Zz9999"}, {}, {"moc_Tower/"}, 1},
      {"names of other shapes stay",
       true,
       {"moc_Tower.tessaloom-new-abc", "moc_Towers.tessaloom-new-Ab12Cd", "moc_Tow.tessaloom-new-Ab12Cd",
        "moc_Tower.tessaloom-new-Ab12Cd.x", "moc_Tower.tmp-Ab12Cd"},
       {"moc_Tower.tessaloom-new-Qq1111"},
       {"moc_Tow.tessaloom-new-Ab12Cd/", "moc_Tower.tessaloom-new-Ab12Cd.x/",
        "moc_Tower.tessaloom-new-Qq1111", "moc_Tower.tessaloom-new-abc/", "moc_Tower.tmp-Ab12Cd/",
        "moc_Tower/", "moc_Towers.tessaloom-new-Ab12Cd/"},
       0},
      {"killed between the two renames: the old one comes back",
       false,
       {"moc_Tower.tessaloom-old-Zz9999", "moc_Tower.tessaloom-new-Ab12Cd"},
       {},
       {"moc_Tower/"},
       1},
      {"no set folder and nothing aside", false, {"moc_Tower.tessaloom-new-Ab12Cd"}, {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path set = dir / "moc_Tower";
    if (c.set_exists) write_file(set / "Red/3001_1.stl", "current");
    // Each aside folder holds a file whose text is the folder's own name, so a restored folder can
    // be told apart by its content.
    for (const auto& name : c.folders) write_file(dir / name / "Red/3001_1.stl", name);
    for (const auto& name : c.files) write_file(dir / name, name);
    EXPECT_EQ(sweep_set_folder_temps(set), c.removed);
    EXPECT_EQ(listing(dir.path()), c.after);
    // Whenever anything is left it is the set folder, and its file shows whether it is the
    // original or the restored -old- folder.
    if (!c.after.empty()) {
      EXPECT_EQ(read_file(set / "Red/3001_1.stl"),
                c.set_exists ? "current" : "moc_Tower.tessaloom-old-Zz9999");
    }
  }
  // A missing parent folder gives zero rather than an error.
  EXPECT_EQ(sweep_set_folder_temps("/nonexistent/folder/moc_Tower"), 0);
}
