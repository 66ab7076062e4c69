// Publishing a library as a parts server's file tree: which files may be
// served, what a later run removes, and which folder names are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/sources/publish.h"
#include "stl_fixture.h"
#include "test_support.h"

using namespace tessaloom::core;
using tessaloom::test::binary_stl;
using tessaloom::test::read_file;
using tessaloom::test::TempDir;
using tessaloom::test::write_file;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// A binary STL of one triangle (84 + 50 bytes); `z` tells the files apart.
std::string stl(float z) {
  // The z height changes the bytes, so each served file can be matched to the source file it came
  // from.
  return binary_stl({{0, 0, z, 1, 0, z, 0, 1, z}});
}

// Returns the first left-out entry for the part, or nullptr. The pointer points into r and is
// valid only while r lives.
const PublishResult::LeftOut* left_out(const PublishResult& r, const std::string& part) {
  for (const auto& l : r.left_out)
    if (l.part_num == part) return &l;
  return nullptr;
}

TEST(Publish, ServesOnlyStlFilesThatLieInsideTheLibrary) {
  TempDir work;
  const fs::path lib = work / "lib", outside = work / "outside";
  // A file outside the library whose content must never appear among the served parts.
  write_file(outside / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
  // Reachable only through the "linked" folder link created by the last case.
  write_file(outside / "3006.stl", stl(6));
  // How the file appears among the left out: not at all, with a reason, or
  // (a folder link that the scan does not enter) not at all or with a reason.
  enum class Listed { no, yes, if_scanned };
  struct Case {
    std::string label;
    std::string part;
    std::function<void()> make;
    std::optional<std::string> published;  // the served bytes, or nothing when left out
    Listed listed;
    std::string file;    // as listed among the left out
    std::string reason;  // how the reason starts
  };
  const Case cases[] = {
      {"link to a file outside", "9999", [&] { fs::create_symlink(outside / "passwd", lib / "9999.stl"); },
       std::nullopt, Listed::yes, "9999.stl",
       "links outside the library: " + fs::canonical(outside / "passwd").string()},
      {"link to a file inside", "3001",
       [&] {
         write_file(lib / "store" / "blob.stl", stl(1));
         // A relative link resolves against its own folder, lib, so the target lies inside the
         // library and is served.
         fs::create_symlink("store/blob.stl", lib / "3001.stl");
       },
       stl(1), Listed::no, "", ""},
      {"hard link", "3002",
       [&] {
         write_file(lib / "store" / "other.stl", stl(2));
         // A hard link is an ordinary file inside the library, so it is published like any other.
         fs::create_hard_link(lib / "store" / "other.stl", lib / "3002.stl");
       },
       stl(2), Listed::no, "", ""},
      {"random bytes", "3003", [&] { write_file(lib / "3003.stl", std::string(200, 'Z')); }, std::nullopt,
       Listed::yes, "3003.stl", "not an STL: no facets"},
      {"empty file", "3004", [&] { write_file(lib / "3004.stl", ""); }, std::nullopt, Listed::yes, "3004.stl",
       "not an STL: file is empty"},
      {"refused file, then the next file of the part", "3005",
       [&] {
         write_file(lib / "3005.stl", "");
         // The refused 3005.stl is still listed, while the part is served from this second file.
         write_file(lib / "zz" / "3005_b.stl", stl(5));
       },
       stl(5), Listed::yes, "3005.stl", "not an STL: file is empty"},
      {"folder link leading outside", "3006", [&] { fs::create_symlink(outside, lib / "linked"); },
       std::nullopt, Listed::if_scanned, "linked/3006.stl", "links outside the library: "},
  };
  // create_symlink does not make parent folders, and the first case puts a link straight into lib.
  fs::create_directories(lib);
  for (const auto& c : cases) c.make();

  const PublishResult r = publish_library(lib, work / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path served = work / "out" / "api" / "parts" / (c.part + ".stl");
    if (c.published) {
      // symlink_status makes a symbolic link in the output fail this check, so each served part
      // must be a real file.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(served)));
      EXPECT_EQ(read_file(served), *c.published);
    } else {
      // symlink_status also sees a dangling link, which exists() on the plain status would miss.
      EXPECT_FALSE(fs::exists(fs::symlink_status(served)));
    }
    const auto* l = left_out(r, c.part);
    if (c.listed == Listed::no || (c.listed == Listed::if_scanned && !l)) {
      EXPECT_EQ(l, nullptr);
    } else {
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->file, c.file);
      EXPECT_THAT(l->reason, StartsWith(c.reason));
    }
  }
  // Only parts 3001, 3002 and 3005 are served.
  EXPECT_EQ(r.linked + r.copied, 3u);
}

TEST(Publish, ALaterRunRemovesOnlyFilesThatItsManifestLists) {
  TempDir work;
  const fs::path lib = work / "lib", out = work / "out", parts = out / "api" / "parts";
  write_file(lib / "3001.stl", stl(1));
  write_file(lib / "3002.stl", stl(2));
  publish_library(lib, out);
  EXPECT_EQ(read_file(out / ".tessaloom-published"), "3001.stl\n3002.stl\n");

  // Files this command never made, and manifest lines that name paths.
  write_file(parts / "4000.stl", "mine");
  write_file(out / "api" / "x", "mine");
  write_file(out / "x.stl", "mine");
  // Relative to the parts folder, "../x" is out/api/x and "../../x.stl" is out/x.stl. Both must
  // survive, so manifest lines that leave the parts folder are ignored.
  write_file(out / ".tessaloom-published", read_file(out / ".tessaloom-published") + "../x\n../../x.stl\n");
  fs::remove(lib / "3002.stl");
  PublishResult r = publish_library(lib, out);
  // Only 3002.stl is removed, since it is listed and its source is gone; 4000.stl is unlisted and
  // stays.
  EXPECT_EQ(r.removed, 1u);
  EXPECT_FALSE(fs::exists(parts / "3002.stl"));
  EXPECT_TRUE(fs::exists(parts / "3001.stl"));
  for (const fs::path& p : {parts / "4000.stl", out / "api" / "x", out / "x.stl"})
    EXPECT_TRUE(fs::exists(p)) << p;
  // The manifest is rewritten from this run alone, so the added lines are gone.
  EXPECT_EQ(read_file(out / ".tessaloom-published"), "3001.stl\n");

  // Without a manifest nothing is known to be ours.
  fs::remove(out / ".tessaloom-published");
  fs::remove(lib / "3001.stl");
  r = publish_library(lib, out);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_TRUE(fs::exists(parts / "3001.stl"));
}

TEST(Publish, RefusesAFolderNameWithControlCharactersBeforeWritingAnything) {
  TempDir work;
  write_file(work / "lib" / "3001.stl", stl(1));
  fs::create_directories(work / "to" / "a\nb");
  // The link's own name is plain, but its resolved path holds a line break.
  fs::create_symlink("a\nb", work / "to" / "plain");
  // The first two messages show the path as given; the third shows the resolved path, which may
  // differ if the temporary folder lies behind a link.
  const std::string given = (work / "to").string(), resolved = fs::canonical(work / "to").string();
  struct Case {
    std::string label;
    fs::path out;
    std::string shown;
  };
  const Case cases[] = {
      {"line break", work / "to" / "x\nroot /etc;", given + "/x\\nroot /etc;"},
      {"delete", work / "to" / "x\x7F", given + "/x\\x7F"},
      {"line break in the resolved path", work / "to" / "plain" / "tree", resolved + "/a\\nb/tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      publish_library(work / "lib", c.out);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Control characters are shown escaped: a line break as "\n" and delete as "\x7F".
      EXPECT_EQ(std::string(e.what()),
                "The parts server folder name must not hold control characters: " + c.shown);
    }
  }
  // Only "a\nb" and "plain" remain, so no output folder was created for any case.
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "to"), fs::directory_iterator()), 2);
  // Nothing was written through the link either.
  EXPECT_TRUE(fs::is_empty(work / "to" / "a\nb"));
}

}  // namespace
