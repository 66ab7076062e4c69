// Converted parts are kept per conversion options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/sources/ldraw_library.h"
#include "test_support.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using core::LdrawLibrary;
using ::testing::SizeIs;

// Five option sets are run twice. After the first round each set has its own path and one
// conversion. The second round adds no path and no conversion, so each set finds its own earlier
// file.
TEST(LdrawLibraryOptions, OtherOptionsConvertAnewAndKeepTheirFilesSideBySide) {
  test::TempDir lib, cache;
  test::LogCapture log;
  fs::copy(test::data_dir() / "ldraw", lib.path(), fs::copy_options::recursive);
  const struct {
    bool high_res;
    double allowance_mm;
  } cases[] = {{true, 0.0}, {false, 0.0}, {true, 0.1}, {true, -0.1}, {false, 0.1}};

  std::set<fs::path> paths;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.high_res) + " " + std::to_string(c.allowance_mm));
      core::LdrawOptions options;
      options.high_res_primitives = c.high_res;
      options.stud_allowance_mm = c.allowance_mm;
      LdrawLibrary source(lib.path(), cache.path(), options);
      auto found = source.find("3001");
      ASSERT_THAT(found, SizeIs(1));
      // Each option set's file lies in its own subfolder of the cache.
      EXPECT_EQ(found[0].path.parent_path().parent_path(), cache.path());
      paths.insert(found[0].path);
    }
    // Each options' own file, converted once: the second round finds them all.
    EXPECT_THAT(paths, SizeIs(std::size(cases)));
    EXPECT_THAT(log.matching("LDraw: converted 3001 ("), SizeIs(std::size(cases)));
  }
  for (const auto& path : paths) EXPECT_TRUE(fs::is_regular_file(path)) << path;
  // The studs of +0.1 mm are not those as drawn.
  core::LdrawOptions grown;
  grown.stud_allowance_mm = 0.1;
  const fs::path part = lib / "parts/3001.dat";
  // _cache_path gives the cache file of a part for the instance's options. The file made with +0.1
  // mm studs must differ in content from the one made with the default options.
  EXPECT_NE(test::read_file(LdrawLibrary(lib.path(), cache.path())._cache_path(part)),
            test::read_file(LdrawLibrary(lib.path(), cache.path(), grown)._cache_path(part)));
}

}  // namespace
}  // namespace tessaloom
