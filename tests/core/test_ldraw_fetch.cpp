// Unpacking the LDraw library's archive: the library laid out as it is, and
// every archive that is not safe to unpack refused with nothing left behind.
// The whole fetch over HTTPS is tested through tessaloom-cli (e2e).
#include "core/sources/ldraw_fetch.h"
#include "core/sources/ldraw_fetch_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/sources/ldraw_library.h"
#include "ldraw_archive.h"
#include "test_support.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using core::ldraw_fetch::detail::unpack;
using core::ldraw_fetch::Limits;
using ::testing::HasSubstr;

std::vector<test::ZipEntry> library_entries() {
  return test::ldraw_entries(test::data_dir() / "ldraw");
}

// The archive's ldraw/ prefix is dropped on unpacking, so ldraw/parts/3001.dat lands in
// into/parts/3001.dat. The count that unpack returns leaves out two entries: the folder entry,
// which makes a folder but no file, and the entry outside ldraw/, which is skipped.
TEST(LdrawUnpack, TheLibraryFolderOfTheArchiveBecomesTheFolder) {
  test::TempDir tmp;
  std::vector<test::ZipEntry> entries = library_entries();
  entries.push_back({"ldraw/models/", ""});        // a folder entry
  entries.push_back({"readme-outside.txt", "x"});  // outside ldraw/: skipped
  test::write_file(tmp / "complete.zip", test::zip_bytes(entries));
  const fs::path into = tmp / "ldraw";
  std::vector<std::string> stages;
  // The progress callback gets two counts and a stage text. Only the stage is kept, and the last
  // one must be the unpacking message.
  const auto files =
      unpack(tmp / "complete.zip", into, Limits{},
              [&](std::uint64_t, std::uint64_t, const std::string& stage) { stages.push_back(stage); });
  EXPECT_EQ(files, entries.size() - 2);
  EXPECT_TRUE(core::ldraw_library::is_library_dir(into));
  EXPECT_EQ(test::read_file(into / "parts" / "3001.dat"),
            test::read_file(test::data_dir() / "ldraw" / "parts" / "3001.dat"));
  EXPECT_TRUE(fs::is_directory(into / "models"));
  EXPECT_FALSE(fs::exists(into / "readme-outside.txt"));
  // The skipped entry must be written neither into the library's folder nor beside it in its
  // parent.
  EXPECT_FALSE(fs::exists(tmp / "readme-outside.txt"));
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "Unpacking the LDraw parts library…");
}

// Each case starts from a valid library and then adds entries, tightens one limit, or drops
// parts/. Every case must throw core::Error with the shared prefix and its own reason, and must
// leave behind no target folder and no escaped "x".
TEST(LdrawUnpack, UnsafeOrOversizedArchivesAreRefused) {
  struct Case {
    std::string name;
    std::vector<test::ZipEntry> extra;
    std::string why;
    Limits limits = {};
    // With this set, every entry under ldraw/parts/ is left out of the archive, and only ldraw/p/
    // stays.
    bool without_parts = false;
  };
  // Each limit is set below what its case reaches. The library holds more than 5 entries, the
  // added entry of 60,000 bytes is over 50,000, and the library unpacks to more than 10,000 bytes.
  Limits few_entries;
  few_entries.max_entries = 5;
  Limits small_entry;
  small_entry.max_entry_bytes = 50'000;
  Limits small_total;
  small_total.max_unpacked_bytes = 10'000;
  const Case cases[] = {
      {"up and out", {{"../x", "boom"}}, "\"../x\" would be written outside the library's folder"},
      {"up from inside", {{"ldraw/parts/../../../x", "boom"}}, "would be written outside"},
      {"absolute",
       {{"/tmp/x", "boom"}},
       "\"/tmp/x\" would be written outside the library's folder (an absolute"},
      {"backslash", {{"ldraw\\..\\x", "boom"}}, "(a backslash in the name)"},
      {"drive", {{"C:/x", "boom"}}, "(a drive letter)"},
      {"link",
       {{"ldraw/parts/link.dat", "/etc/passwd", true}},
       "the entry \"ldraw/parts/link.dat\" is a link"},
      {"twice", {{"ldraw/parts/x/", ""}, {"ldraw/parts/x", "a file"}}, "it holds \"ldraw/parts/x\" twice"},
      {"no parts", {}, "it holds no ldraw/parts/ and ldraw/p/ folders", {}, true},
      {"entries", {}, "entries, more than 5", few_entries},
      {"entry size",
       {{"ldraw/parts/big.dat", std::string(60'000, ' ')}},
       "claims 60,000 bytes, more than 50,000",
       small_entry},
      {"total size", {}, "it unpacks to", small_total},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    std::vector<test::ZipEntry> entries;
    for (auto& e : library_entries())
      if (!c.without_parts || !e.name.starts_with("ldraw/parts/")) entries.push_back(e);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    test::write_file(tmp / "complete.zip", test::zip_bytes(entries));
    fs::create_directories(tmp / "data");
    try {
      // No progress callback is given here.
      unpack(tmp / "complete.zip", tmp / "data" / "ldraw", c.limits);
      // This is reached only when unpack returns instead of refusing.
      ADD_FAILURE() << "not refused";
    } catch (const core::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("The downloaded file is not the LDraw parts library: "));
      EXPECT_THAT(e.what(), HasSubstr(c.why));
    }
    // Whatever stage the refusal comes at, the target folder must not be there afterwards.
    EXPECT_FALSE(fs::exists(tmp / "data" / "ldraw"));
    EXPECT_FALSE(fs::exists(tmp / "x"));
    EXPECT_FALSE(fs::exists(tmp / "data" / "x"));
  }
}

// A file that is no ZIP archive, such as an HTML page served in place of the download, is refused
// with its own reason. It also leaves no target folder.
TEST(LdrawUnpack, AFileThatIsNoZipIsRefused) {
  test::TempDir tmp;
  test::write_file(tmp / "complete.zip", "<html>Sign in to the network</html>");
  try {
    unpack(tmp / "complete.zip", tmp / "ldraw", Limits{});
    ADD_FAILURE() << "not refused";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("The downloaded file is not the LDraw parts library: it is not a ZIP archive"));
  }
  EXPECT_FALSE(fs::exists(tmp / "ldraw"));
}

// Each case checks how result_text builds its text. From the configuration line only the date
// after UPDATE is shown, even with a trailing " \r". File counts get thousands separators, as in
// 27,815. UP_TO_DATE shows no count. An empty version adds no parentheses, and a version not in
// the configuration form is shown whole.
TEST(LdrawFetchText, SaysWhatHappenedWithTheLibrarysUpdate) {
  using core::ldraw_fetch::Outcome;
  using core::ldraw_fetch::Result;
  struct Case {
    Result result;
    std::string text;
  };
  const std::string config = "0 !LDRAW_ORG Configuration UPDATE 2024-04-05";
  for (const Case& c : {
           Case{{Outcome::INSTALLED, "/d/ldraw", config, 27815, 0},
                "The LDraw parts library is installed in /d/ldraw (update 2024-04-05): 27,815 files"},
           Case{{Outcome::UPDATED, "/d/ldraw", config + " \r", 12, 0},
                "The LDraw parts library in /d/ldraw is updated (update 2024-04-05): 12 files"},
           Case{{Outcome::UP_TO_DATE, "/d/ldraw", "", 0, 0}, "The LDraw parts library is up to date: /d/ldraw"},
           Case{{Outcome::UP_TO_DATE, "/d/ldraw", "LDraw.org Parts Update 2024-04", 0, 0},
                "The LDraw parts library is up to date: /d/ldraw (LDraw.org Parts Update 2024-04)"},
       })
    EXPECT_EQ(core::ldraw_fetch::result_text(c.result), c.text);
}

}  // namespace
}  // namespace tessaloom
