/*
 * Finds the LDraw library folder, then converts its parts to STL files in a cache through
 * LdrawLibrary. The folder search tries a configured path, then $LDRAWDIR, then the fetched
 * location, then ~/ldraw. A conversion is made once, read back by later instances, and made anew
 * when the part's or the library's update line changes. Asked numbers fall back to base numbers,
 * and names outside parts/ or naming sub-parts are refused. A failed conversion records its cause
 * and writes no cache file. EnvGuard points HOME, LDRAWDIR and XDG_DATA_HOME at temporary folders
 * for one scope, so the machine's own settings do not enter the results.
 */
#include "core/sources/ldraw_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/error.h"
#include "core/geometry/stl_mesh.h"
#include "ldraw_test_util.h"
#include "test_support.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using core::LdrawLibrary;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Sets an environment variable for one scope (unset when `value` is null).
class EnvGuard {
 public:
  // The old value is saved before the change, so the destructor can put it back. If the variable
  // was unset, old_ stays empty.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Guards for the same variable must end in reverse order, which scopes give. name_ is only a
  // pointer, so the name must outlive the guard; here the names are string literals.
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Parts/ and P/ are written in capitals, so the library check must accept them in either case.
void make_library(const fs::path& dir) {
  test::write_file(dir / "Parts/readme.txt", "");
  test::write_file(dir / "P/readme.txt", "");
}

TEST(LdrawLibraryDir, ConfiguredThenLdrawdirThenHomeThenNothing) {
  test::TempDir tmp;
  const fs::path home = tmp / "home", configured = tmp / "configured", env = tmp / "env";
  fs::create_directories(home);
  make_library(configured);
  make_library(env);
  // This folder has parts/ but no p/, so it does not count as a library.
  test::write_file(tmp / "not_a_library/parts/x.dat", "");
  EnvGuard home_guard("HOME", home.c_str());
  namespace L = core::ldraw_library;

  {
    EnvGuard ldrawdir("LDRAWDIR", env.c_str());
    // A configured path comes before LDRAWDIR. An empty configured path falls back to LDRAWDIR.
    EXPECT_EQ(L::find_library_dir(configured.string()), configured);
    EXPECT_EQ(L::find_library_dir(""), env);
    try {
      // A configured path that holds no library throws. It does not fall back to the next place.
      L::find_library_dir((tmp / "not_a_library").string());
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("does not hold an LDraw library"));
    }
  }
  {
    // An LDRAWDIR that holds no library is passed over without an error, unlike a configured path.
    EnvGuard ldrawdir("LDRAWDIR", (tmp / "not_a_library").c_str());
    // A system-wide library at /usr/share/ldraw would be found here, so "nothing found" is checked
    // only on machines without one.
    if (!L::is_library_dir("/usr/share/ldraw")) {
      EXPECT_EQ(L::find_library_dir(""), std::nullopt);
    }
    make_library(home / "ldraw");
    EXPECT_EQ(L::find_library_dir(""), home / "ldraw");
    // A library that the program fetched comes before ~/ldraw: in
    // $XDG_DATA_HOME when that is an absolute path, else in ~/.local/share.
    EnvGuard relative("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(L::fetched_library_dir(), home / ".local/share/tessaloom/ldraw");
    make_library(home / ".local/share/tessaloom/ldraw");
    EXPECT_EQ(L::find_library_dir(""), home / ".local/share/tessaloom/ldraw");
    // Once XDG_DATA_HOME is absolute, ~/.local/share is no longer looked at. The search falls back
    // to ~/ldraw until tmp/data/tessaloom/ldraw holds a library.
    EnvGuard data("XDG_DATA_HOME", (tmp / "data").c_str());
    EXPECT_EQ(L::find_library_dir(""), home / "ldraw");
    make_library(tmp / "data/tessaloom/ldraw");
    EXPECT_EQ(L::find_library_dir(""), tmp / "data/tessaloom/ldraw");
  }
}

class LdrawLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(test::data_dir() / "ldraw", lib.path(), fs::copy_options::recursive);
    test::write_file(lib / "LDConfig.ldr",
                     "0 LDraw.org Configuration File\n0 !LDRAW_ORG Configuration UPDATE 2024-04-05\n");
  }
  // The library and the cache are separate temporary folders. The log capture counts "converted"
  // messages, which tells a fresh conversion from a cached read.
  test::TempDir lib, cache;
  test::LogCapture log;
};

TEST_F(LdrawLibraryTest, ConvertsOnceIntoTheCacheAndReadsBack) {
  LdrawLibrary source(lib.path(), cache.path());
  // The version is the whole update line of LDConfig.ldr, without its newline.
  EXPECT_EQ(source.version, "0 !LDRAW_ORG Configuration UPDATE 2024-04-05");
  auto found = source.find("3001");
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_EQ(found[0].part_num, "3001");
  EXPECT_EQ(found[0].path.filename(), "3001.stl");
  // The STL file sits in a subfolder of the cache, not in the cache itself.
  EXPECT_EQ(found[0].path.parent_path().parent_path(), cache.path());
  core::Bounds b = core::get_bbox(core::read_stl_triangles(found[0].path.string()));
  // Bounds are ordered x min, x max, y min, y max, z min, z max. The brick 2 x 4 measures 32 x 16
  // x 11.2 mm, studs included.
  EXPECT_NEAR(b[1] - b[0], 32.0, 1e-4);
  EXPECT_NEAR(b[3] - b[2], 16.0, 1e-4);
  EXPECT_NEAR(b[5] - b[4], 11.2, 1e-4);
  EXPECT_THAT(log.matching("LDraw: converted 3001 ("), SizeIs(1));
  // The library's licence goes with the STL files made from it.
  for (const char* name : LdrawLibrary::LICENCE_FILES)
    EXPECT_EQ(test::read_file(cache / name), test::read_file(lib / name)) << name;

  // A second run (a new instance) uses the cached file.
  LdrawLibrary again(lib.path(), cache.path());
  // The new instance returns the same path, and the count of conversions stays at one, so the file
  // was read from the cache.
  EXPECT_EQ(again.find("3001")[0].path, found[0].path);
  EXPECT_THAT(log.matching("LDraw: converted 3001 ("), SizeIs(1));
}

TEST_F(LdrawLibraryTest, AnUpdatedPartOrLibraryIsConvertedAnew) {
  // Each of the three paths comes from a new instance, so only the files on disk carry over
  // between them.
  const fs::path first = LdrawLibrary(lib.path(), cache.path()).find("3024")[0].path;

  std::string part = test::read_file(lib / "parts/3024.dat");
  // The 22 characters "!LDRAW_ORG Part UPDATE" are replaced, so the part's update line becomes
  // "UPDATE 2099-01 was" followed by its old text.
  part.replace(part.find("!LDRAW_ORG Part UPDATE"), 22, "!LDRAW_ORG Part UPDATE 2099-01 was");
  test::write_file(lib / "parts/3024.dat", part);
  const fs::path second = LdrawLibrary(lib.path(), cache.path()).find("3024")[0].path;

  test::write_file(lib / "LDConfig.ldr", "0 !LDRAW_ORG Configuration UPDATE 2099-12-31\n");
  const fs::path third = LdrawLibrary(lib.path(), cache.path()).find("3024")[0].path;

  // All three paths differ and three conversions are logged. A changed part or library gets a new
  // cache file; the old one is not reused.
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_NE(first, third);
  EXPECT_THAT(log.matching("LDraw: converted 3024 ("), SizeIs(3));
}

TEST_F(LdrawLibraryTest, BaseNumbersAndUnsafeNumbers) {
  // loop.dat references itself, so converting it meets a reference cycle.
  test::write_file(lib / "parts/loop.dat", "1 16 0 0 0 1 0 0 0 1 0 0 0 1 loop.dat\n");
  const struct {
    const char* asked;
    const char* found;  // empty: nothing
  } cases[] = {
      {"3062B", "3062B"},     // file names are matched without regard to case
      {"3001p05", "3001"},    // print suffix
      {"3024a", "3024"},      // letter suffix
      {"9999", ""},           // not in the library
      {"s/3001s01", ""},      // sub-parts are not parts
      {"../parts/3001", ""},  // never outside parts/
      {"loop", ""},           // a conversion that fails counts as not found
  };
  LdrawLibrary source(lib.path(), cache.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto found = source.find(c.asked);
    // The string is empty in the "nothing found" cases.
    if (*c.found) {
      ASSERT_THAT(found, SizeIs(1));
      EXPECT_EQ(found[0].part_num, c.found);
    } else {
      EXPECT_THAT(found, IsEmpty());
    }
  }
  // The failed conversion is logged once, together with its cause.
  EXPECT_THAT(log.matching("LDraw: could not convert loop: LDraw reference cycle"), SizeIs(1));
}

// A part that cannot be converted is reported with its cause, leaves nothing
// in the cache, and is forgotten once it converts.
TEST_F(LdrawLibraryTest, AFailedConversionGivesItsCauseAndNoCacheFile) {
  // The expected message shows that this part's references add up to more than 2,000,000
  // triangles.
  test::write_reference_bomb(lib.path(), "bomb");
  // Scaling by 1e30 makes these parts 4e+30 mm across. 78.dat is the base number that 78p01 falls
  // back to.
  test::write_file(lib / "parts/huge.dat", "1 16 0 0 0 1e30 0 0 0 1 0 0 0 1 tri.dat\n");
  test::write_file(lib / "parts/78.dat", "1 16 0 0 0 1e30 0 0 0 1 0 0 0 1 tri.dat\n");
  LdrawLibrary source(lib.path(), cache.path());
  const struct {
    const char* asked;
    const char* failure;  // empty: found, or no file to convert
  } cases[] = {
      {"bomb", "too complex: more than 2,000,000 triangles"},
      {"huge", "damaged: 4e+30 mm across"},
      {"78p01", "damaged: 4e+30 mm across"},  // no file of its own; its base number fails
      {"9999", ""},
      {"3024", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // Of these cases only 3024 is found; each failure and the absent 9999 give nothing.
    EXPECT_EQ(source.find(c.asked).size(), c.asked == std::string("3024") ? 1u : 0u);
    // find_failure returns the cause recorded by find for that number. It is empty when the part
    // converted or when no file exists.
    EXPECT_EQ(source.find_failure(c.asked), c.failure);
  }
  std::vector<fs::path> cached;
  // The cache is scanned for STL files: only 3024 has one, so no failure left a file behind.
  for (const auto& e : fs::recursive_directory_iterator(cache.path()))
    if (e.is_regular_file() && e.path().extension() == ".stl") cached.push_back(e.path().filename());
  EXPECT_EQ(cached, std::vector<fs::path>{"3024.stl"});

  // On the same instance, a bomb.dat with a new update line and a single triangle converts and
  // clears its failure. The failure of huge, whose file is unchanged, is kept.
  test::write_file(lib / "parts/bomb.dat",
                   "0 !LDRAW_ORG Part UPDATE 2099-01\n1 16 0 0 0 1 0 0 0 1 0 0 0 1 tri.dat\n");
  EXPECT_THAT(source.find("bomb"), SizeIs(1));
  EXPECT_EQ(source.find_failure("bomb"), "");
  EXPECT_EQ(source.find_failure("huge"), "damaged: 4e+30 mm across");
}

}  // namespace
}  // namespace tessaloom
