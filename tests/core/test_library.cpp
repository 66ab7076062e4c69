// Local STL library: part numbers from file names, the folder walk, lookups.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "core/base/error.h"
#include "core/sources/library.h"
#include "core/sources/library_internal.h"
#include "test_support.h"

using namespace tessaloom::core;
using tessaloom::test::TempDir;
using tessaloom::test::write_file;
namespace fs = std::filesystem;

namespace {

// Keeps only the file names, in the order find returned them, so walk order and group choice can
// be compared as plain string vectors.
std::vector<std::string> names(const std::vector<LibraryPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.filename);
  return out;
}

// Runs `body` in a child process (as the unprivileged user "nobody" when we
// are root, so that permission bits apply) and gives its exit status.
int run_in_child(const std::function<int()>& body) {
  // A child process is used because setuid and setrlimit cannot be undone and would otherwise
  // change the test runner itself; whatever the child changes ends with it.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 99 means dropping to the unprivileged ids failed; callers skip on it instead of
    // failing.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    // If body throws, the catch swallows the exception and the child exits with 98, which no
    // caller treats as success. _exit leaves without running the forked copy's destructors or
    // atexit handlers.
    int code = 98;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally, for example one killed by a signal, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The cases show the rule: tokens are split at any non-alphanumeric byte, and the first token of
// at least three digits plus at most three letters wins, keeping its letter case. For
// "99_100_3001b.stl", "99" has too few digits, so "100" is taken before "3001b" is reached. Digits
// after letters ("3020p01"), four letters ("3001abcd") or a leading letter ("x1435") reject the
// whole name.
TEST(ExtractPartNum, FirstTokenOfDigitsAndUpToThreeLetters) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"3001_Brick_2x4.stl", "3001"},
      {"Brick_3001_v2.stl", "3001"},
      {"custom-3001.stl", "3001"},
      {"3001.stl", "3001"},
      {"table_30012_legs.stl", "30012"},
      {"3001a_Modified.stl", "3001a"},
      {"12a_3001.STL", "3001"},
      {"99_100_3001b.stl", "100"},
      {"3001ABC.stl", "3001ABC"},
      {"0042.stl", "0042"},
      {"brick (3001).Stl", "3001"},
      {"caf\xc3\xa9"
       "3001\xc3\xa9.stl",
       "3001"},  // non-ASCII separates tokens
      {"3001.stl.stl", "3001"},
      {"3020p01.stl", std::nullopt},
      {"3626cpr3650.stl", std::nullopt},
      {"3001abcd.stl", std::nullopt},
      {"x1435.stl", std::nullopt},
      {"12.stl", std::nullopt},
      {".stl", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the name into the failure message shows which case broke.
  for (const auto& [name, expected] : cases) EXPECT_EQ(detail::extract_part_num(name), expected) << name;
}

TEST(Library, IndexesStlFilesOnly) {
  TempDir dir;
  write_file(dir / "3001.stl", "a");
  write_file(dir / "3002_x.STL", "b");
  write_file(dir / "sub/3003.Stl", "c");
  write_file(dir / "3004.obj", "d");
  write_file(dir / "no_number.stl", "e");
  write_file(dir / "3020p01.stl", "f");
  // Only regular files are indexed, so find("3005") below stays empty even though the folder's
  // name looks like an STL file.
  fs::create_directories(dir / "3005.stl");  // a folder, not a file
  write_file(dir / "elsewhere/3006.stl", "g");
  write_file(dir / "elsewhere/3007_target.stl", "h");
  fs::create_directories(dir / "lib");
  write_file(dir / "lib/3008.stl", "i");
  fs::create_directory_symlink(dir / "elsewhere", dir / "lib/linked");               // not entered
  fs::create_symlink(dir / "elsewhere/3007_target.stl", dir / "lib/3007_link.stl");  // a file
  fs::create_symlink(dir / "gone.stl", dir / "lib/3009_dangling.stl");               // no file

  // Scanning lib alone: 3006 can only be reached through the folder symlink, which is not
  // followed, while 3007 arrives through the file symlink under its link name.
  Library lib = load_library(dir / "lib");
  EXPECT_EQ(lib.root, dir / "lib");
  EXPECT_EQ(names(lib.find("3008")), std::vector<std::string>{"3008.stl"});
  EXPECT_EQ(names(lib.find("3007")), std::vector<std::string>{"3007_link.stl"});
  EXPECT_TRUE(lib.find("3006").empty());
  EXPECT_TRUE(lib.find("3009").empty());
  // The dangling link counts as neither a part nor a file.
  EXPECT_EQ(lib.stats(), (std::map<std::string, std::size_t>{{"total_unique_parts", 2}, {"total_files", 2}}));

  // From the top, seven files are indexed: 3001, 3002, 3003, 3006, elsewhere's 3007_target, lib's
  // 3007_link and 3008. They hold six part numbers because 3007 is found twice.
  lib = load_library(dir.path());
  EXPECT_EQ(lib.stats(), (std::map<std::string, std::size_t>{{"total_unique_parts", 6}, {"total_files", 7}}));
  for (const char* p : {"3001", "3002", "3003", "3006", "3008"}) EXPECT_EQ(lib.find(p).size(), 1u) << p;
  EXPECT_TRUE(lib.find("3004").empty());
  EXPECT_TRUE(lib.find("3005").empty());
  // The stored file name keeps its case ("3003.Stl") and the path is the full one under the
  // scanned root.
  EXPECT_EQ(lib.find("3003").front(), (LibraryPart{"3003", dir / "sub/3003.Stl", "3003.Stl"}));

  // A new scan sees the tree as it is now.
  fs::remove(dir / "3001.stl");
  // scan reads the tree again into the same Library, so the removed file is gone from the index.
  lib.scan();
  EXPECT_TRUE(lib.find("3001").empty());
}

TEST(Library, WalkTakesFolderFilesBeforeSubFoldersDepthFirst) {
  TempDir dir;
  for (const char* f : {"3001_r1.stl", "3001_r2.stl", "3001_r3.stl", "a/3001_a.stl", "a/deep/3001_ad.stl",
                        "a/deep/deeper/3001_add.stl", "b/3001_b1.stl", "b/3001_b2.stl", "c/d/3001_cd.stl"})
    write_file(dir / f, "x");

  // Expected order, from the folders' own listings.
  std::vector<std::string> expected;
  // Builds the expected order the same way the walk is meant to go: a folder's non-directory
  // entries in listing order, then each sub-folder recursively in listing order. std::function is
  // needed so the lambda can call itself.
  std::function<void(const fs::path&)> visit = [&](const fs::path& folder) {
    std::vector<fs::path> subs;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.is_directory())
        subs.push_back(e.path());
      else
        expected.push_back(e.path().filename().string());
    }
    for (const auto& s : subs) visit(s);
  };
  visit(dir.path());

  Library lib = load_library(dir.path());
  auto found = names(lib.find("3001"));
  EXPECT_EQ(found, expected);
  // Whatever the listing order, the top folder's files come first.
  ASSERT_EQ(found.size(), 9u);
  // The three "3001_r" files sit directly in the root and so come before any sub-folder's files,
  // whatever order the listing gives.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(found[i].substr(0, 6), "3001_r") << found[i];
}

// The cases cover plain files against "with supports" files (underscore or space, any letter
// case), the fallback when only one kind exists, a group of several plain files, and queries whose
// letter case differs from the file name's.
TEST(Library, FindChoosesSupportsGroupAndIgnoresCase) {
  struct Case {
    std::vector<std::string> files;
    std::string query;
    bool prefer_supports;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"3001.stl", "3001_with_supports.stl"}, "3001", false, {"3001.stl"}},
      {{"3001.stl", "3001_with_supports.stl"}, "3001", true, {"3001_with_supports.stl"}},
      {{"3001_WITH_SUPPORTS.STL"}, "3001", false, {"3001_WITH_SUPPORTS.STL"}},
      {{"3001_a.stl", "3001_b.stl"}, "3001", true, {"3001_a.stl", "3001_b.stl"}},
      {{"3001 with supports.stl"}, "3001", true, {"3001 with supports.stl"}},
      {{"3001 with supports.stl", "3001_with_supports_v2.stl"}, "3001", false, {"3001 with supports.stl"}},
      {{"3001a_x.stl"}, "3001A", false, {"3001a_x.stl"}},
      {{"3001A_x.stl"}, "3001a", false, {"3001A_x.stl"}},
      {{"3001.stl"}, "3002", false, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) write_file(dir / f, "x");
    Library lib = load_library(dir.path());
    // The second argument chooses the supports group when it exists; false asks for the plain
    // group.
    auto found = lib.find(c.query, c.prefer_supports);
    // Listing order within one folder is not fixed: compare sorted.
    auto got = names(found);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.files.front() << " / " << c.query << " / " << c.prefer_supports;
  }
  TempDir dir;
  write_file(dir / "3001A_x.stl", "x");
  Library lib = load_library(dir.path());
  // The index key is lower-cased, while the stored part_num keeps the "3001A" spelling of the file
  // name.
  ASSERT_EQ(lib.parts.count("3001a"), 1u);
  EXPECT_EQ(lib.parts.at("3001a").front().part_num, "3001A");
}

TEST(Library, EmptyFolderGivesEmptyIndex) {
  TempDir dir;
  Library lib = load_library(dir.path());
  EXPECT_TRUE(lib.parts.empty());
  EXPECT_EQ(lib.stats(), (std::map<std::string, std::size_t>{{"total_unique_parts", 0}, {"total_files", 0}}));
}

TEST(Library, DirectoryNotFound) {
  TempDir dir;
  write_file(dir / "file.stl", "x");
  // Each case pairs the path given with the one the message must show: a trailing slash and "/./"
  // are normalised away, and a path to a regular file is reported like a missing folder.
  const std::string missing = (dir / "missing").string();
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "missing", missing},
      {fs::path(missing + "/"), missing},
      {fs::path(dir.path().string() + "/./missing"), missing},
      {dir / "file.stl", (dir / "file.stl").string()},
  };
  for (const auto& [given, shown] : cases) {
    try {
      load_library(given);
      // Reached only if load_library returned instead of throwing Error.
      ADD_FAILURE() << "no error for " << given;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Directory not found: " + shown);
    }
  }
}

TEST(Library, UnreadableFolderIsSkipped) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir / "lib/3001.stl", "x");
  write_file(dir / "lib/locked/3002.stl", "x");
  write_file(dir / "lib/open/3003.stl", "x");
  ::chmod((dir / "lib/locked").c_str(), 0);
  const fs::path root = dir / "lib";
  int status = run_in_child([&] {
    // Exit code 10: reading is still allowed despite mode 0, so skipping cannot be observed here.
    if (::access((root / "locked").c_str(), R_OK) == 0) return 10;  // permission bits do not apply
    Library lib = load_library(root);
    // Exit code 0 only if both readable folders were indexed and the locked folder's 3002 was not.
    // A throw gives 98 and fails the test.
    return lib.find("3001").size() == 1 && lib.find("3003").size() == 1 && lib.find("3002").empty() ? 0 : 1;
  });
  if (status == 10 || status == 99)
    GTEST_SKIP() << "cannot make a folder unreadable here (status " << status << ")";
  EXPECT_EQ(status, 0);
}

TEST(Library, OtherWalkFailuresArePassedOn) {
  // With almost no file descriptors left, opening a sub-folder fails with a
  // failure that is not about permissions, and the scan reports it.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string deep = "lib";
  // Twelve nested folders make the walk hold more open descriptors than the limit below leaves
  // free.
  for (int i = 0; i < 12; ++i) deep += "/d";
  write_file(dir / (deep + "/3001.stl"), "x");
  const fs::path root = dir / "lib";
  int status = run_in_child([&] {
    // Sets both the soft and the hard limit to 8 descriptors, and the standard streams already
    // take three of them.
    rlimit lim{8, 8};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 20;
    try {
      load_library(root);
    } catch (const Error& e) {
      // The message must begin with the system's error text and a path under root's first "d"
      // folder, so it names the folder that could not be opened. The child exits 0 on a match, 2
      // on another message, 1 if nothing was thrown and 20 if the limit could not be set.
      return std::string(e.what()).rfind("Too many open files: '" + root.string() + "/d", 0) == 0 ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
}
