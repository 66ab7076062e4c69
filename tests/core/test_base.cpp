// Records, base-number rules, resource paths, UTF-8 helpers and the log line format.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory.h>  // the C library's header: no project header may hide it
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/base/records.h"
#include "core/base/records_internal.h"
#include "core/base/resources.h"
#include "core/base/stop.h"
#include "core/base/text.h"
#include "test_support.h"

using namespace tessaloom::core;
namespace fs = std::filesystem;

// Compiles only while <memory.h> is the C library's header (it declares memcpy).
[[maybe_unused]] static void* (*const c_memcpy)(void*, const void*, size_t) = &memcpy;

// success_rate is found parts as a percentage of total_parts, and 0 while total_parts is 0. Three
// of four gives exactly 75. One of three gives 33.33… unrounded, so that case is compared with
// EXPECT_DOUBLE_EQ rather than exact equality.
TEST(Records, SuccessRateIsTheFullQuotient) {
  AssemblyResult r;
  EXPECT_EQ(r.success_rate(), 0.0);
  r.total_parts = 4;
  r.found = {"a", "b", "c"};
  EXPECT_EQ(r.success_rate(), 75.0);
  r.total_parts = 3;
  r.found = {"a"};
  EXPECT_DOUBLE_EQ(r.success_rate(), 100.0 / 3.0);
}

// Each enum value must come back unchanged through its text form, and slicer_of must invert
// output_mode_for. Parsing is exact and case-sensitive: "Keep" and "Orca" are rejected. A bare
// slicer name such as "orca" is not an output mode's text, because those texts look like
// "3mf_bambu".
TEST(Records, EnumTextValuesRoundTrip) {
  for (auto m : {NamingMode::KEEP_ORIGINAL, NamingMode::STANDARD})
    EXPECT_EQ(naming_mode_from_string(to_string(m)), m);
  for (auto m : {SourceMode::LOCAL_ONLY, SourceMode::LOCAL_SERVER, SourceMode::SERVER_ONLY})
    EXPECT_EQ(source_mode_from_string(to_string(m)), m);
  for (auto s : {SlicerVariant::ORCA, SlicerVariant::BAMBU}) {
    EXPECT_EQ(slicer_from_string(to_string(s)), s);
    EXPECT_EQ(slicer_of(output_mode_for(s)), s);
  }
  for (auto m : {OutputMode::STL_ONLY, OutputMode::ORCA_3MF, OutputMode::BAMBU_3MF})
    EXPECT_EQ(output_mode_from_string(to_string(m)), m);
  EXPECT_EQ(to_string(SourceMode::LOCAL_SERVER), "local_server");
  EXPECT_EQ(to_string(OutputMode::BAMBU_3MF), "3mf_bambu");
  EXPECT_EQ(to_string(SlicerVariant::ORCA), "orca");
  // STL output belongs to no slicer.
  EXPECT_EQ(slicer_of(OutputMode::STL_ONLY), std::nullopt);
  EXPECT_EQ(naming_mode_from_string("Keep"), std::nullopt);
  EXPECT_EQ(slicer_from_string("Orca"), std::nullopt);
  EXPECT_EQ(output_mode_from_string("orca"), std::nullopt);
}

// Assigning "Red" again keeps its first position ahead of "Blue" but takes the new value. find
// reports an absent key as a null pointer rather than an end iterator.
TEST(Records, OrderedMapKeepsFirstPositionAndLastValue) {
  OrderedMap<std::string, std::string> m;
  m.insert_or_assign("Red", "C91A09");
  m.insert_or_assign("Blue", "0055BF");
  m.insert_or_assign("Red", "FF0000");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "Red");
  EXPECT_EQ(m.at("Red"), "FF0000");
  EXPECT_EQ(m.find("Green"), nullptr);
}

// strip_suffix drops a trailing letter group and anything after it, in any case: "3020p01" and
// "3626cpr3650" both give their leading digits. strip_print only handles a "p" or "pb" print code,
// with or without digits, so "3001A" and "3626cpr3650" give nothing. Neither rule applies when
// nothing would be removed ("3020"), when the number does not start with digits ("x1435"), to a
// dash, to the empty string, or to a non-ASCII letter.
TEST(BaseNumber, StripRules) {
  struct Case {
    const char* in;
    std::optional<std::string> suffix, print;
  };
  const Case cases[] = {
      {"3020p", "3020", "3020"},       {"3020pb", "3020", "3020"},   {"3020p01", "3020", "3020"},
      {"3020P01", "3020", "3020"},     {"973pb1234", "973", "973"},  {"3001A", "3001", std::nullopt},
      {"3001a", "3001", std::nullopt}, {"3626cpr3650", "3626", std::nullopt},
      {"3020", std::nullopt, std::nullopt}, {"x1435", std::nullopt, std::nullopt},
      {"3001-1", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
      {"3001\xC3\xA9", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::strip_suffix(c.in), c.suffix) << c.in;
    EXPECT_EQ(detail::strip_print(c.in), c.print) << c.in;
  }
}

// The given number always comes first, then the moulded part if there is one, then the bare base
// number, with duplicates dropped. For "3626cpr3650" that is 3626cpr3650, then 3626c (the digits
// with their letter), then 3626.
TEST(BaseNumber, NumbersToTryEachOnceInOrder) {
  struct Case {
    const char* in;
    std::vector<std::string> numbers;
  };
  const Case cases[] = {
      {"3020", {"3020"}},
      {"3001a", {"3001a", "3001"}},
      {"3020p01", {"3020p01", "3020"}},  // both rules give 3020: asked once
      {"3626cpr3650", {"3626cpr3650", "3626c", "3626"}},  // the moulded part before the base number
      {"3245cpr0163", {"3245cpr0163", "3245c", "3245"}},
      {"3068bpb0123", {"3068bpb0123", "3068b", "3068"}},
      {"4150pat0003", {"4150pat0003", "4150"}},
      {"x1435", {"x1435"}},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers_to_try(c.in), c.numbers) << c.in;
}

// moulded_part keeps the digits and one letter before a print, pattern or "pr" code, keeping the
// letter's case ("3626B"). Digits followed directly by a code give just the digits ("3001p01"
// gives 3001). A trailing code with nothing after it ("3020p", "3069bp") gives nothing. is_sticker
// needs digits before "stk" in any case, so "stk1" is not a sticker.
TEST(BaseNumber, MouldedPartsAndStickers) {
  struct Case {
    const char* in;
    std::optional<std::string> moulded;
    bool sticker;
  };
  const Case cases[] = {
      {"3245cpr0163", "3245c", false}, {"3626BPB0123", "3626B", false}, {"3001p01", "3001", false},
      {"4150pat0003", "4150", false},  {"3020p", std::nullopt, false},   {"3001", std::nullopt, false},
      {"3069bp", std::nullopt, false}, {"x1435", std::nullopt, false},   {"75344stk01", std::nullopt, true},
      {"973STK01a", std::nullopt, true}, {"stk1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::moulded_part(c.in), c.moulded) << c.in;
    EXPECT_EQ(is_sticker(c.in), c.sticker) << c.in;
  }
}

// resource_path only joins a relative path under resource_root, so it also gives a path for a file
// that does not exist.
TEST(Resources, PathUnderTheRootEvenWhenAbsent) {
  fs::path p = resource_path("templates/template_bambu.3mf");
  EXPECT_EQ(p, resource_root() / "templates" / "template_bambu.3mf");
  EXPECT_EQ(resource_path("nothing/here.txt").filename(), "here.txt");
  // Running from the build tree, the root is the build tree's share/tessaloom,
  // which links the source tree's resources.
  EXPECT_EQ(resource_root(), fs::path(TESSALOOM_BUILD_DIR) / "share" / "tessaloom");
  EXPECT_TRUE(fs::exists(resource_path("templates/template_orca.3mf")));
  EXPECT_TRUE(fs::exists(icon_path()));
}

// find_resource_root starts from the program's folder. An installed layout uses
// ../share/tessaloom. A build tree is the nearest ancestor holding CMakeCache.txt, and within it a
// share/tessaloom holding resources beside the program takes precedence. An empty share/tessaloom
// is passed over. The nearest build tree is used even when its own share folder is absent. With no
// build tree found, the result is the installed place whether or not it exists.
TEST(Resources, RootFoundFromTheProgramsFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // made under a fresh folder; a trailing "/" makes a folder
    std::string program_dir, root;
  };
  const Case cases[] = {
      {"installed", {"usr/share/tessaloom/templates/"}, "usr/bin", "usr/share/tessaloom"},
      {"build tree, program deeper down",
       {"b/CMakeCache.txt", "b/share/tessaloom/ldraw/"},
       "b/tests/ui",
       "b/share/tessaloom"},
      {"an unpacked package inside a build tree wins",
       {"b/CMakeCache.txt", "b/share/tessaloom/ldraw/", "b/pkg/usr/share/tessaloom/ldraw/"},
       "b/pkg/usr/bin",
       "b/pkg/usr/share/tessaloom"},
      {"a share folder without resources does not count",
       {"b/CMakeCache.txt", "b/share/tessaloom/ldraw/", "b/x/share/tessaloom/"},
       "b/x/bin",
       "b/share/tessaloom"},
      {"only the nearest build tree",
       {"outer/CMakeCache.txt", "outer/share/tessaloom/ldraw/", "outer/inner/CMakeCache.txt"},
       "outer/inner/bin",
       "outer/inner/share/tessaloom"},
      {"nothing found: the installed place", {"opt/t/bin/"}, "opt/t/bin", "opt/t/share/tessaloom"},
  };
  for (const auto& c : cases) {
    tessaloom::test::TempDir tmp;
    for (const auto& f : c.files) {
      // Entries ending in a slash become folders, and all other entries become empty files, so a
      // case can tell a resources folder from a marker file.
      if (f.back() == '/') {
        fs::create_directories(tmp / f);
      } else {
        tessaloom::test::write_file(tmp / f, "");
      }
    }
    EXPECT_EQ(find_resource_root(tmp / c.program_dir), tmp / c.root) << c.name;
  }
}

// Invalid input is replaced with U+FFFD, whose UTF-8 form is fffd, once per maximal subpart. A
// truncated but otherwise valid prefix such as F0 9F 98 gives one replacement. Bytes that can
// never begin or continue a valid sequence give one each: the surrogate ED A0 80 gives three, and
// the overlong C0 AF gives two. E2 82 followed by "x" gives one replacement and keeps the "x".
TEST(Text, LenientDecodingMatchesMaximalSubpartRule) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98", fffd},                     // truncated 4-byte sequence: one replacement
      {"a\xFF" "b", "a" + fffd + "b"},            // invalid byte
      {"\xED\xA0\x80", fffd + fffd + fffd},       // surrogate: each byte
      {"\xC0\xAF", fffd + fffd},                  // overlong
      {"\xE2\x82" "x", fffd + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lenient(c.in), c.out);
  // The strict decoder returns nullopt on any fault instead of replacing. On success it yields
  // code points, so E2 85 AB becomes the single code point U+216B.
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x98"));
  EXPECT_FALSE(decode_utf8_strict("\xC3").has_value());
  EXPECT_EQ(decode_utf8_strict("\xE2\x85\xAB")->at(0), U'\u216B');
}

// Valid UTF-8 is lowered by Unicode rules, so Ä and É change too. For invalid input only ASCII A–Z
// are lowered, and the stray byte is kept as it is.
TEST(Text, LowerCaseIsUnicodeElseAscii) {
  EXPECT_EQ(to_lower_unicode("3001P01"), "3001p01");
  EXPECT_EQ(to_lower_unicode("\xC3\x84RMEL \xC3\x89"), "\xC3\xA4rmel \xC3\xA9");  // ÄRMEL É
  EXPECT_EQ(to_lower_unicode("\xFF"
                             "AB"),
            "\xFF"
            "ab");  // not UTF-8: ASCII letters only
}

// Letter numbers (U+216B), vulgar fractions (U+00BD), Arabic-Indic digits and CJK ideographs all
// count as letters or numbers. Spaces, underscores, hyphens, apostrophes, a combining accent, an
// em dash and an emoji do not.
TEST(Text, UnicodeLetterOrNumber) {
  for (char32_t cp : {U'a', U'Z', U'7', U'\u00E9', U'\u216B', U'\u00BD', U'\u0663', U'\u4E2D'})
    EXPECT_TRUE(is_unicode_letter_or_number(cp)) << static_cast<int>(cp);
  for (char32_t cp : {U' ', U'_', U'-', U'\'', U'\u0301', U'\u2014', U'\U0001F600'})
    EXPECT_FALSE(is_unicode_letter_or_number(cp)) << static_cast<int>(cp);
}

// A second atomic write must replace the first file's content. Afterwards the folder may hold only
// the destination, so no temporary file is left behind. A destination whose parent folder is
// missing throws the project's Error.
TEST(FsUtil, AtomicWriteReplacesAndLeavesNoTemporary) {
  tessaloom::test::TempDir dir;
  fs::path dest = dir / "out.json";
  write_file_atomic(dest, "first");
  write_file_atomic(dest, "second");
  EXPECT_EQ(read_file(dest), "second");
  int count = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++count;
  EXPECT_EQ(count, 1);
  EXPECT_THROW(write_file_atomic(dir / "no/such/folder/x", "data"), Error);
}

// Sets or unsets HOME for one scope.
class HomeVariable {
 public:
  // Saves the current HOME before changing it. A null value unsets HOME, and any other value,
  // including an empty string, sets it.
  explicit HomeVariable(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value)
      ::setenv("HOME", value, 1);
    else
      ::unsetenv("HOME");
  }
  // Puts HOME back as it was: unset if there was none before, otherwise the saved text.
  ~HomeVariable() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  // Empty when HOME was unset at construction.
  std::optional<std::string> old_;
};

// home_dir uses HOME when it is set and not empty. When HOME is empty or unset, it falls back to
// the account's entry in the password database. The assertion stops the test early on an account
// with no home entry, since neither fallback case could be checked there.
TEST(FsUtil, HomeFolderIsHomeElseTheAccountsHome) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir) << "the test account has no home in the password database";
  const fs::path account_home = path_from_utf8(pw->pw_dir);
  struct Case {
    const char* label;
    const char* home;  // null: unset
    fs::path expected;
  };
  // HOME holds UTF-8 bytes, and the expected path is built from a u8 literal, so the test checks
  // that the bytes are decoded as UTF-8 into the path.
  for (const Case& c : {Case{"set", "/srv/h\xc3\xa9me", fs::path(u8"/srv/h\u00e9me")},
                        Case{"empty", "", account_home}, Case{"unset", nullptr, account_home}}) {
    SCOPED_TRACE(c.label);
    HomeVariable home(c.home);
    EXPECT_EQ(home_dir(), c.expected);
    // Every state folder follows the home folder of the moment.
    EXPECT_EQ(state::json_cache(), c.expected / ".tessaloom" / "cache");
    EXPECT_EQ(state::stl_cache(), c.expected / ".tessaloom" / "stl_cache");
    EXPECT_EQ(state::ldraw_stl(), c.expected / ".tessaloom" / "ldraw_stl");
  }
}

// read_file and copy_file_keep must both report a missing source in the same form: the system's
// error text, a colon, then the path in single quotes.
TEST(FsUtil, FailuresNameTheCauseAndThePath) {
  tessaloom::test::TempDir dir;
  const fs::path missing = dir / "no such.stl";
  const std::string quoted = "'" + path_to_utf8(missing) + "'";
  struct Case {
    const char* label;
    std::function<void()> run;
  };
  // Each case is a callable so that one try/catch can check the message of both operations.
  for (const Case& c : {Case{"read", [&] { read_file(missing); }},
                        Case{"copy", [&] { copy_file_keep(missing, dir / "copy.stl"); }}}) {
    SCOPED_TRACE(c.label);
    try {
      c.run();
      ADD_FAILURE() << "no Error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "No such file or directory: " + quoted);
    }
  }
}

// hold takes ownership of a folder. Holding a second folder deletes the first straight away, and
// the destructor deletes the held folder with everything inside it. release hands the path back,
// leaves path() empty, and keeps the folder on disk.
TEST(FsUtil, ScratchFolderGoesWithItsContentUnlessReleased) {
  tessaloom::test::TempDir dir;
  auto made = [&](const char* name) {
    tessaloom::test::write_file(dir / name / "sub" / "part.stl", "solid");
    return dir / name;
  };
  {
    ScratchFolder scratch("core.test", "the scratch folder");
    scratch.hold(made("first"));
    scratch.hold(made("second"));  // the first one goes at once
    EXPECT_FALSE(fs::exists(dir / "first"));
    EXPECT_EQ(scratch.path(), dir / "second");
  }
  EXPECT_FALSE(fs::exists(dir / "second"));
  {
    ScratchFolder scratch("core.test");
    scratch.hold(made("kept"));
    EXPECT_EQ(scratch.release(), dir / "kept");
    EXPECT_TRUE(scratch.path().empty());
  }
  EXPECT_TRUE(fs::exists(dir / "kept" / "sub" / "part.stl"));
}

// When the held folder cannot be deleted, the destructor logs one warning under the logger name it
// was given and does not throw. A description is placed after "Could not remove"; with an empty
// description only the path follows. The cause comes last, after a colon.
TEST(FsUtil, ScratchFolderThatCannotGoIsLoggedWithItsDescription) {
  // A name longer than the file system allows: removing it fails.
  const fs::path too_long = fs::temp_directory_path() / std::string(300, 'x');
  const std::string shown = path_to_utf8(too_long);
  struct Case {
    std::string description, line;
  };
  for (const Case& c :
       {Case{"the unfinished set folder", "WARNING core.test: Could not remove the unfinished set folder " +
                                              shown + ": File name too long"},
        Case{"", "WARNING core.test: Could not remove " + shown + ": File name too long"}}) {
    SCOPED_TRACE(c.description);
    tessaloom::test::LogCapture cap;
    {
      ScratchFolder scratch("core.test", c.description);
      scratch.hold(too_long);
    }
    EXPECT_EQ(cap.lines(), std::vector<std::string>{c.line});
  }
}

// The sweep deletes only regular files named like a parts_colored 3MF or a parts_list workbook
// followed by ".tmp-" and exactly six letters or digits. "abc" is too short, and "abc.de" has six
// characters but includes a dot. Other base names, an STL extension, and folders are kept. The
// return value is the number of files deleted, so 3 here. A missing folder gives 0.
TEST(Stop, SweepRemovesOnlyTheTemporaryFilesOfProjectsAndWorkbooks) {
  tessaloom::test::TempDir dir;
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"parts_colored_orca.3mf.tmp-a1B2c3", true},
      {"parts_colored_bambu_2.3mf.tmp-ZZZZZZ", true},
      {"parts_list_75344-1_Boba.xlsx.tmp-000000", true},
      {"parts_colored_orca.3mf", false},
      {"parts_list_75344-1.xlsx", false},
      {"parts_colored_orca.3mf.tmp-abc", false},  // not mkstemp's six characters
      {"parts_colored_orca.3mf.tmp-abc.de", false},
      {"my_notes.txt.tmp-a1B2c3", false},  // not ours
      {"parts_colored_orca.stl.tmp-a1B2c3", false},
  };
  for (const auto& c : cases) tessaloom::test::write_file(dir / c.name, "x");
  fs::create_directory(dir / "parts_list_x.xlsx.tmp-abcdef");  // a folder is never removed
  EXPECT_EQ(sweep_temp_files(dir.path()), 3);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "parts_list_x.xlsx.tmp-abcdef"));
  EXPECT_EQ(sweep_temp_files(dir / "absent"), 0);
}

// user_message passes the project's Error text through unchanged. Out of memory gets a fixed
// sentence. A filesystem_error gives its error text and its first path in quotes, ignoring its own
// message ("ignored"). A system_error gives the error text alone. Any other standard exception
// gets a generic sentence, so internal text such as "vector::_M_range_check" never reaches the
// user. json_error_text drops the bracketed exception tag and the space after it.
TEST(ErrorText, NoStandardLibraryTextReachesTheUser) {
  const std::error_code enoent(ENOENT, std::generic_category());
  EXPECT_EQ(user_message(Error("Directory not found: /x")), "Directory not found: /x");
  EXPECT_EQ(user_message(std::bad_alloc()), "Not enough memory to finish the run.");
  EXPECT_EQ(user_message(fs::filesystem_error("ignored", "/x.csv", enoent)),
            "No such file or directory: '/x.csv'");
  EXPECT_EQ(user_message(std::system_error(enoent)), "No such file or directory");
  EXPECT_EQ(user_message(std::out_of_range("vector::_M_range_check")),
            "Unexpected internal failure; the log file has the details.");
  EXPECT_EQ(json_error_text(std::runtime_error("[json.exception.parse_error.101] parse error at line 1")),
            "parse error at line 1");
}

// The umask is fixed at 022 so the expected mode is known: a new file must come out rw-r--r--, the
// mode any ordinary new file would get. The old umask is put back at once so later tests are
// unaffected.
TEST(FsUtil, AtomicWriteGivesTheUsualPermissionsOfANewFile) {
  tessaloom::test::TempDir dir;
  mode_t old = ::umask(022);
  write_file_atomic(dir / "new.txt", "x");
  ::umask(old);
  auto perms = fs::status(dir / "new.txt").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
}

// Lines take the form: date and time with comma-separated milliseconds, the level name padded to
// eight columns, the logger name, a colon, then the message. spdlog's warn level prints as
// WARNING, and the root logger is named "root". The sink is removed before the stream is read, so
// no other logging can add lines to the text.
TEST(Log, LineFormat) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(log::make_formatter());
  log::add_sink(sink);
  log::get("core.remote_library")->warn("Server busy for {}, retrying in {}s\u2026", "3001", 3);
  log::root()->debug("plain");
  log::remove_sink(sink);
  std::string text = out.str();
  // The ellipsis in the pattern is the same U+2026 the message was formatted with.
  std::regex line1(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING  core\.remote_library: Server busy for 3001, retrying in 3s…\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} DEBUG    root: plain\n)");
  EXPECT_TRUE(std::regex_match(text, line1)) << text;
}

// LogCapture lines leave out the time and the padding: just level, logger name, colon and message,
// with arguments already formatted.
TEST(Log, CaptureSeesLevelNameAndMessage) {
  tessaloom::test::LogCapture cap;
  log::get("core.x")->info("hello {}", 1);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "INFO core.x: hello 1");
}
