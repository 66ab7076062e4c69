// One whole run: stage messages, the MOC and Rebrickable paths, part names,
// folder-conflict answers and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "core/base/error.h"
#include "core/job/job.h"
#include "fake_rebrickable.h"
#include "https_server.h"
#include "project_writer_test_util.h"
#include "stl_fixture.h"
#include "test_support.h"

using namespace tessaloom::core;
using namespace tessaloom::test;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

namespace {

// Every library file and every server answer in these tests is this same twelve-facet binary STL,
// so tests tell files apart by name and place rather than by content.
std::string stl() {
  return binary_stl(std::vector<StlFacet>(12, StlFacet{0, 0, 0, 1, 0, 0, 0, 1, 0}), std::nullopt);
}

// Points HOME at a folder of its own for the lifetime of the object.
class HomeGuard {
 public:
  // Runs keep their caches under HOME in .tessaloom, so pointing HOME at the temporary folder
  // keeps each test's colour and LDraw caches apart. If HOME was unset, old_ stays empty and the
  // destructor sets HOME to the empty string.
  explicit HomeGuard(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Every file below `dir` with its bytes, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are relative paths, so two snapshots are equal only when both the layout and every file's
  // bytes match.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      files[fs::relative(e.path(), dir).string()] = tessaloom::test::read_file(e.path());
  return files;
}

// The names in `dir`, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// The folder that an overwrite is building beside `set`.
fs::path new_folder_beside(const fs::path& set) {
  // Returns the first entry whose name starts with the set folder's name followed by
  // ".tessaloom-new-". When there is none it returns an empty path, which the overwrite test
  // asserts against.
  for (const auto& e : fs::directory_iterator(set.parent_path()))
    if (e.path().filename().string().starts_with(set.filename().string() + ".tessaloom-new-"))
      return e.path();
  return {};
}

struct Recorder {
  std::vector<std::string> messages;
  std::vector<std::string> resolved;
  std::vector<std::string> conflicts;
  // Cancel unless a test sets another reply; the text is parsed the way the command line parses
  // it.
  std::string reply = "cancel";

  JobCallbacks callbacks() {
    JobCallbacks cb;
    // Only the message is kept; the step counts are ignored.
    cb.control.progress = [this](int, int, const std::string& m) { messages.push_back(m); };
    cb.resolved_set_num = [this](const std::string& s) { resolved.push_back(s); };
    // The reply as the --on-conflict option gives it.
    cb.folder_conflict = [this](const std::string& f) {
      // Each question is logged with its folder, so tests can check how often the question was
      // asked and about which folder.
      conflicts.push_back(f);
      return conflict_reply_from_string(reply);
    };
    return cb;
  }
  // Messages of the job's own stages (the assembler's, and those of the
  // check of what it will copy, are left out).
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.rfind("Looking for", 0) != 0 && m.rfind("Checking ", 0) != 0 && m != "Done") out.push_back(m);
    return out;
  }
};

class Job : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two library files, one of them with a name after its part number, so tests can check that a
    // copy takes its library file's name.
    write_file(dir_ / "lib" / "3001.stl", stl());
    write_file(dir_ / "lib" / "3003_Brick.stl", stl());
    // Three lines with two of them for part 3001, all in colour 4, which gives four copies: 3001_1
    // to 3001_3 and 3003_Brick_1, all in the Red folder.
    write_file(dir_ / "Tower.csv", "Part,Color,Quantity\n3001,4,2\n3003,4,1\n3001,4,1\n");
    in_.library_path = (dir_ / "lib").string();
    in_.output_path = (dir_ / "out").string();
    // A MOC run, so its set folder is named moc_ followed by the file's stem: moc_Tower.
    in_.moc_path = (dir_ / "Tower.csv").string();
  }

  TempDir dir_;
  // Declared after dir_, so it is built after dir_ and destroyed before it.
  HomeGuard home_{dir_.path()};
  JobInputs in_;
  Recorder rec_;
};

// The checks that both front ends make before a run: the first problem, in
// the order and words that the window and tessaloom-cli show.
TEST(JobInputs, ValidateGivesTheFirstProblemAndItsField) {
  const std::string LIBRARY = "Please select your STL library folder.";
  const std::string OUTPUT = "Please select an output folder.";
  const std::string SET = "Please enter a set number or select a MOC file.";
  const std::string KEY = "Please enter your Rebrickable API key.";
  struct Case {
    const char* label;
    std::function<void(JobInputs&)> change;
    std::optional<std::string> message;
    InputField field;
  };
  // The cases show the order of the checks: library, then output, then set number, then key. A MOC
  // file removes the need for a set number and key; server-only mode removes the need for a
  // library; an LDraw library can stand in for the STL library.
  const Case cases[] = {
      {"complete set run", [](JobInputs&) {}, std::nullopt, InputField::LIBRARY_PATH},
      {"MOC run needs no set number or key",
       [](JobInputs& in) {
         in.set_num = in.api_key = "";
         in.moc_path = "m.io";
       },
       std::nullopt, InputField::LIBRARY_PATH},
      {"server only needs no library",
       [](JobInputs& in) {
         in.library_path = "";
         in.source_mode = SourceMode::SERVER_ONLY;
       },
       std::nullopt, InputField::LIBRARY_PATH},
      {"no library", [](JobInputs& in) { in.library_path = ""; }, LIBRARY, InputField::LIBRARY_PATH},
      {"no library in local + server",
       [](JobInputs& in) {
         in.library_path = "";
         in.source_mode = SourceMode::LOCAL_SERVER;
       },
       LIBRARY, InputField::LIBRARY_PATH},
      {"library before output", [](JobInputs& in) { in = JobInputs{}; }, LIBRARY, InputField::LIBRARY_PATH},
      {"local without a library takes the LDraw library",
       [](JobInputs& in) {
         in.library_path = "";
         in.ldraw_path = (data_dir() / "ldraw").string();
       },
       std::nullopt, InputField::LIBRARY_PATH},
      {"LDraw only needs no library",
       [](JobInputs& in) {
         in.library_path = "";
         in.source_mode = SourceMode::LDRAW_ONLY;
         in.ldraw_path = (data_dir() / "ldraw").string();
       },
       std::nullopt, InputField::LIBRARY_PATH},
      {"LDraw only without an LDraw library", [](JobInputs& in) { in.source_mode = SourceMode::LDRAW_ONLY; },
       "No LDraw parts library found: choose its folder, or download it first (the button under the LDraw "
       "field, or tessaloom-cli --fetch-ldraw).",
       InputField::LDRAW_PATH},
      {"LDraw only from a folder that is none",
       [](JobInputs& in) {
         in.source_mode = SourceMode::LDRAW_ONLY;
         in.ldraw_path = "no-library";
       },
       "The LDraw library folder no-library does not hold an LDraw library (its folders parts and p are "
       "missing).",
       InputField::LDRAW_PATH},
      {"no output", [](JobInputs& in) { in.output_path = ""; }, OUTPUT, InputField::OUTPUT_PATH},
      {"output before set number", [](JobInputs& in) { in.output_path = in.set_num = ""; }, OUTPUT,
       InputField::OUTPUT_PATH},
      {"no set number", [](JobInputs& in) { in.set_num = ""; }, SET, InputField::SET_NUM},
      {"set number before key", [](JobInputs& in) { in.set_num = in.api_key = ""; }, SET,
       InputField::SET_NUM},
      {"no key", [](JobInputs& in) { in.api_key = ""; }, KEY, InputField::API_KEY},
  };
  for (const Case& c : cases) {
    // Each case starts from complete set-run inputs and changes only what its label names.
    JobInputs in;
    in.set_num = "75344";
    in.api_key = "key";
    in.library_path = "lib";
    in.output_path = "out";
    c.change(in);
    // Preset to LIBRARY_PATH, which is the value the cases with no problem expect.
    InputField field = InputField::LIBRARY_PATH;
    EXPECT_EQ(validate(in, &field), c.message) << c.label;
    EXPECT_EQ(field, c.field) << c.label;
    // The overload without a field must give the same message.
    EXPECT_EQ(validate(in), c.message) << c.label;
  }
}

// The replies as text, the way the --on-conflict option gives them.
TEST(JobInputs, ConflictRepliesReadAndWriteTheirText) {
  using Kind = ConflictReply::Kind;
  const std::pair<std::string, ConflictReply> cases[] = {
      {"cancel", {Kind::CANCEL, ""}},
      {"overwrite", {Kind::OVERWRITE, ""}},
      {"rename:My Copy", {Kind::RENAME, "My Copy"}},
      {"rename:", {Kind::RENAME, ""}},
      {"keep", {Kind::INTO_EXISTING, ""}},
  };
  // Each text must read to its reply and write back to the same text; "rename:" keeps an empty
  // name.
  for (const auto& [text, reply] : cases) {
    EXPECT_EQ(conflict_reply_from_string(text), reply) << text;
    EXPECT_EQ(to_string(reply), text) << text;
  }
  // Any text that is not one of the known forms, including the empty text and a different case,
  // reads as going on into the existing folder.
  for (const char* other : {"", "Cancel", "rename", "something else"})
    EXPECT_EQ(conflict_reply_from_string(other), (ConflictReply{Kind::INTO_EXISTING, ""})) << other;
}

TEST_F(Job, MocRunGivesLineColourIdsAndNoThreeMfResult) {
  // Set alongside the MOC path, and ignored: the folder and set_num still come from the MOC file.
  in_.set_num = "75344-1";  // the MOC file wins
  const JobResult run = run_job(in_, rec_.callbacks());
  EXPECT_EQ(run.outcome, JobOutcome::DONE);
  const auto& payload = run.payload;
  ASSERT_TRUE(payload);
  EXPECT_THAT(rec_.stages(), ElementsAre("Scanning library…", "Parsing MOC file…", "Exporting Excel…"));
  EXPECT_TRUE(rec_.resolved.empty());
  EXPECT_EQ(payload->result.set_num, "moc");
  EXPECT_EQ(payload->result.output_dir, dir_ / "out" / "moc_Tower");
  ASSERT_EQ(payload->parts.size(), 3u);
  // Each MOC line gets an id of its own, counting up from 1000 in file order, even though all
  // three lines are colour 4.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(payload->parts[i].color_id, 1000 + i);
  EXPECT_FALSE(payload->three_mf.has_value());
  // 2 + 1 + 1 copies for the three lines.
  EXPECT_EQ(payload->result.copied_files, 4);
  EXPECT_TRUE(fs::exists(dir_ / "out" / "moc_Tower" / "parts_list_moc_Tower.xlsx"));
}

// The run hands the 3MF step its copies with the files they copy, and the
// step reads one copy of each library file for all of them.
TEST_F(Job, TheProjectsReadOneCopyOfEachLibraryFile) {
  in_.output_mode = OutputMode::ORCA_3MF;
  const fs::path red = dir_ / "out" / "moc_Tower" / "Red";
  FileOpens opens;
  JobCallbacks cb = rec_.callbacks();
  // The copies are all made once the workbook is under way; the projects come next.
  cb.control.progress = [&](int, int, const std::string& m) {
    // By "Exporting Excel…" every copy exists, so watching from there counts only reads by the 3MF
    // step.
    if (m == "Exporting Excel…") opens.watch(red);
  };
  auto payload = run_job(in_, cb).payload;
  ASSERT_TRUE(payload && payload->three_mf);
  EXPECT_EQ(payload->three_mf->files.size(), 1u);
  const fs::path a = dir_ / "lib" / "3001.stl", b = dir_ / "lib" / "3003_Brick.stl";
  // Maps each copy to its library file; the three 3001 copies share a single source.
  EXPECT_EQ(payload->result.copied_from, (CopySources{{red / "3001_1.stl", a},
                                                      {red / "3001_2.stl", a},
                                                      {red / "3001_3.stl", a},
                                                      {red / "3003_Brick_1.stl", b}}));
  std::map<std::string, int> reads;
  for (const auto& [path, n] : opens.counts())
    reads[payload->result.copied_from.at(path).filename().string()] += n;
  // One read for each library file, however many copies it has.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"3001.stl", 1}, {"3003_Brick.stl", 1}}));
}

TEST_F(Job, AStopAtEachSafePointSaysWhatWasDoneAndLeavesNoTemporaryFile) {
  in_.output_mode = OutputMode::ORCA_3MF;
  const fs::path set = dir_ / "out" / "moc_Tower";
  const std::string folder = set.string();
  struct Case {
    std::string at;  // the progress message at which the stop is requested
    std::string message;
    std::vector<std::string> present, absent;
  };
  // Each stop point produces its own message. A stop while parsing leaves no set folder at all,
  // which is what the empty name in absent checks. At "Looking for 3003 (Red)…" the first line is
  // done with two copies, 3001_1 and 3001_2. "Done" is the assembler's last message, so every copy
  // exists but the workbook does not.
  const Case cases[] = {
      {"Parsing MOC file…", "Stopped before anything was written.", {}, {""}},
      {"Looking for 3003 (Red)…",
       "Stopped: 1 of 3 lines of the parts list done (2 files copied) in " + folder +
           ". Not done: the rest of the parts list, missing_parts.txt, the Excel parts list and the 3MF "
           "projects.",
       {"Red/3001_2.stl"},
       {"Red/3003_Brick_1.stl", "parts_list_moc_Tower.xlsx"}},
      {"Done",
       "Stopped: the set folder " + folder +
           " is complete. Not done: the Excel parts list and the 3MF projects.",
       {"Red/3001_3.stl"},
       {"parts_list_moc_Tower.xlsx"}},
      {"Exporting Excel…",
       "Stopped: the set folder " + folder +
           " and the Excel parts list are complete. Not done: the 3MF projects.",
       {"parts_list_moc_Tower.xlsx"},
       {"parts_colored_orca.3mf"}},
      {"Building Orca 3MF 1/1…",
       "Stopped: the set folder " + folder +
           " and the Excel parts list are complete; 3MF files written: none; not written: "
           "parts_colored_orca.3mf.",
       {"parts_list_moc_Tower.xlsx"},
       {"parts_colored_orca.3mf"}},
  };
  for (const auto& c : cases) {
    // Each case starts with no output folder, so no conflict question comes up.
    fs::remove_all(dir_ / "out");
    StopFlag stop;
    JobCallbacks cb = rec_.callbacks();
    cb.control.stop = &stop;
    cb.control.progress = [&](int, int, const std::string& m) {
      // Asks for the stop; the job acts on it at its next safe point.
      if (m == c.at) stop.request();
    };
    const JobResult run = run_job(in_, cb);
    EXPECT_EQ(run.outcome, JobOutcome::STOPPED) << "no stop at " << c.at;
    EXPECT_EQ(run.message, c.message);
    for (const auto& f : c.present) EXPECT_TRUE(fs::exists(set / f)) << c.at << ": " << f;
    for (const auto& f : c.absent) EXPECT_FALSE(fs::exists(set / f)) << c.at << ": " << f;
    EXPECT_FALSE(fs::exists(set / "missing_parts.txt"));
    // A stop before anything is written leaves no folder to check.
    if (fs::exists(set)) {
      for (const auto& e : fs::directory_iterator(set))
        EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

TEST_F(Job, TemporaryFilesOfAKilledRunAreSweptByTheNextRunIntoTheFolder) {
  const fs::path set = dir_ / "out" / "moc_Tower";
  // Leftovers named after files a run writes, with a .tmp- suffix.
  write_file(set / "parts_colored_orca.3mf.tmp-Ab12Cd", std::string(1000, 'x'));
  write_file(set / "parts_list_moc_Tower.xlsx.tmp-Zz9999", "");
  // Carries the same suffix but is not a name the run writes, so it must be left alone.
  write_file(set / "notes.txt.tmp-Ab12Cd", "mine");
  rec_.reply = "keep";  // neither overwrite nor rename: the run goes on into the folder
  ASSERT_TRUE(run_job(in_, rec_.callbacks()).done());
  EXPECT_FALSE(fs::exists(set / "parts_colored_orca.3mf.tmp-Ab12Cd"));
  EXPECT_FALSE(fs::exists(set / "parts_list_moc_Tower.xlsx.tmp-Zz9999"));
  EXPECT_TRUE(fs::exists(set / "notes.txt.tmp-Ab12Cd"));
}

TEST_F(Job, AProjectThatCannotBeWrittenEndsTheRunDoneWithFailures) {
  in_.output_mode = OutputMode::ORCA_3MF;
  // A folder sits at the project's path, so only the 3MF step fails.
  fs::create_directories(dir_ / "out" / "moc_Tower" / "parts_colored_orca.3mf");  // in the project's way
  rec_.reply = "keep";
  const JobResult run = run_job(in_, rec_.callbacks());
  // The copies and the workbook succeed, so the run ends as done with failures rather than failed.
  EXPECT_EQ(run.outcome, JobOutcome::DONE_WITH_FAILURES);
  ASSERT_TRUE(run.payload && run.payload->three_mf);
  EXPECT_EQ(run.payload->three_mf->failed.size(), 1u);
}

TEST_F(Job, ColourWithoutANameBecomesUnknown) {
  // A colour cache that names colour 4 with an empty text.
  write_file(dir_ / ".tessaloom" / "cache" / "colors.json", R"({"4": {"name": "", "hex": "C91A09"}})");
  auto payload = run_job(in_, rec_.callbacks()).payload;
  ASSERT_TRUE(payload);
  for (const SetPart& p : payload->parts) EXPECT_EQ(p.color_name, "Unknown") << p.part_num;
  const fs::path set_dir = dir_ / "out" / "moc_Tower";
  // Copies go into a folder named Unknown, not into the set folder itself.
  EXPECT_TRUE(fs::exists(set_dir / "Unknown" / "3001_1.stl"));
  EXPECT_FALSE(fs::exists(set_dir / "3001_1.stl"));
}

TEST_F(Job, CancelAtAnExistingFolderWritesNothing) {
  fs::create_directories(dir_ / "out" / "moc_Tower");
  rec_.reply = "cancel";
  EXPECT_EQ(run_job(in_, rec_.callbacks()).outcome, JobOutcome::CANCELLED);
  ASSERT_EQ(rec_.conflicts.size(), 1u);
  // Asked exactly once, with the full path of the existing set folder.
  EXPECT_EQ(rec_.conflicts[0], (dir_ / "out" / "moc_Tower").string());
  EXPECT_TRUE(fs::is_empty(dir_ / "out" / "moc_Tower"));
  // Nothing beside the set folder either: the output folder holds only that one entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1);
}

TEST_F(Job, OverwriteReplacesTheOldFolderAndRenameChangesTheSetName) {
  write_file(dir_ / "out" / "moc_Tower" / "old.txt", "old");
  rec_.reply = "overwrite";
  ASSERT_TRUE(run_job(in_, rec_.callbacks()).done());
  EXPECT_FALSE(fs::exists(dir_ / "out" / "moc_Tower" / "old.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "moc_Tower" / "Red" / "3001_1.stl"));
  // The overwrite leaves no side folder behind.
  EXPECT_THAT(listing(dir_ / "out"), ElementsAre("moc_Tower"));

  rec_.reply = "rename:My Copy";
  auto renamed = run_job(in_, rec_.callbacks()).payload;
  ASSERT_TRUE(renamed);
  // The new name goes into the set name, with the space turned into an underscore: "My Copy"
  // becomes moc_My_Copy, and the workbook takes that name too.
  EXPECT_EQ(renamed->result.output_dir, dir_ / "out" / "moc_My_Copy");
  EXPECT_TRUE(fs::exists(dir_ / "out" / "moc_My_Copy" / "parts_list_moc_My_Copy.xlsx"));

  // Any other reply goes on into the existing folder.
  rec_.reply = "something else";
  auto reused = run_job(in_, rec_.callbacks()).payload;
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->result.output_dir, dir_ / "out" / "moc_Tower");
}

// An overwrite builds the new set beside the old folder: a stop or a failure
// at any point keeps the old one byte for byte and removes the new one; only
// a complete new set takes the old one's place.
TEST_F(Job, AnOverwriteThatDoesNotFinishKeepsTheOldFolder) {
  in_.output_mode = OutputMode::ORCA_3MF;
  const fs::path set = dir_ / "out" / "moc_Tower";
  // A first full run makes the set that the cases below try to overwrite.
  ASSERT_TRUE(run_job(in_, rec_.callbacks()).done());
  // A file that no run writes, so any new set that took the old one's place would show in the
  // snapshot.
  write_file(set / "old.txt", "old");
  const auto old = snapshot(set);
  const std::string kept =
      "The old set folder " + set.string() + " is kept as it was; the unfinished new one was removed.";
  struct Case {
    std::string at;  // the progress message at which the stop is requested or the fault made
    std::function<void(const fs::path& new_folder)> fault;  // none: a stop
    std::string message;
  };
  // Stops report what the new set had reached, followed by the kept note. Faults fail the run, and
  // their messages are checked by prefix and suffix, since the project fault's message ends with a
  // reason.
  const Case cases[] = {
      {"Looking for 3003 (Red)…",
       {},
       "Stopped: 1 of 3 lines of the parts list done (2 files copied). Not done: the rest of the parts list, "
       "missing_parts.txt, the Excel parts list and the 3MF projects. " +
           kept},
      {"Done",
       {},
       "Stopped: the copies of the new set are complete. Not done: the Excel parts list and the 3MF "
       "projects. " +
           kept},
      {"Exporting Excel…",
       {},
       "Stopped: the copies and the Excel parts list of the new set are complete. Not done: the 3MF "
       "projects. " +
           kept},
      {"Building Orca 3MF 1/1…",
       {},
       "Stopped: the copies and the Excel parts list of the new set are complete; 3MF files written: none; "
       "not written: parts_colored_orca.3mf. " +
           kept},
      // The colour folder turns into a file under the copies' feet.
      {"Looking for 3003 (Red)…",
       [](const fs::path& made) {
         fs::remove_all(made / "Red");
         write_file(made / "Red", "in the way");
       },
       "Not a directory: '{new}/Red/3003_Brick_1.stl' " + kept},
      // The 3MF project cannot take its name: the new set is not complete.
      {"Building Orca 3MF 1/1…",
       [](const fs::path& made) { fs::create_directory(made / "parts_colored_orca.3mf"); },
       "The new set is not complete: 1 of 1 3MF file(s) not written (parts_colored_orca.3mf — "},
  };
  rec_.reply = "overwrite";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at + (c.fault ? " (fault)" : " (stop)"));
    StopFlag stop;
    JobCallbacks cb = rec_.callbacks();
    cb.control.stop = &stop;
    fs::path made;
    cb.control.progress = [&](int, int, const std::string& m) {
      if (m != c.at) return;
      // The new folder must already exist beside the set by the time each of these messages
      // appears.
      made = new_folder_beside(set);
      ASSERT_FALSE(made.empty());
      if (c.fault)
        c.fault(made);
      else
        stop.request();
    };
    const JobResult run = run_job(in_, cb);
    if (c.fault) {
      EXPECT_EQ(run.outcome, JobOutcome::FAILED);
      std::string expected = c.message;
      // Puts the new folder's real path in place of the five-character placeholder.
      if (auto at = expected.find("{new}"); at != std::string::npos) expected.replace(at, 5, made.string());
      EXPECT_THAT(run.message, ::testing::StartsWith(expected));
      EXPECT_THAT(run.message, ::testing::EndsWith(kept));
    } else {
      EXPECT_EQ(run.outcome, JobOutcome::STOPPED);
      EXPECT_EQ(run.message, c.message);
    }
    // Whatever happened, the old set is back byte for byte and nothing is left beside it.
    EXPECT_EQ(snapshot(set), old);
    EXPECT_THAT(listing(dir_ / "out"), ElementsAre("moc_Tower"));
  }

  // Undisturbed, the new set takes the old one's place, and what the run
  // hands back names the files there.
  auto payload = run_job(in_, rec_.callbacks()).payload;
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->result.output_dir, set);
  ASSERT_TRUE(payload->three_mf);
  // The files named are those in the set folder, not in the new folder the run built.
  EXPECT_THAT(payload->three_mf->files, ElementsAre(set / "parts_colored_orca.3mf"));
  EXPECT_TRUE(fs::exists(set / "parts_colored_orca.3mf"));
  EXPECT_FALSE(fs::exists(set / "old.txt"));
  EXPECT_THAT(listing(dir_ / "out"), ElementsAre("moc_Tower"));
}

// A killed overwrite leaves its new folder beside the set folder (or, on a
// file system that cannot trade two folders in one step, the old one moved
// aside): the next run into that set folder clears it, even one that is
// then cancelled, and puts a moved-aside set folder back first.
TEST_F(Job, WhatAKilledOverwriteLeftIsClearedByTheNextRun) {
  const fs::path out = dir_ / "out", set = out / "moc_Tower";
  struct Case {
    const char* name;
    // Written as they would be left behind; "-old-" marks the moved-aside set folder.
    std::vector<std::string> left;  // folders beside the set folder
    bool set_exists;
  };
  const Case cases[] = {
      {"an unfinished new folder", {"moc_Tower.tessaloom-new-Ab12Cd"}, true},
      {"killed between the two renames",
       {"moc_Tower.tessaloom-old-Zz9999", "moc_Tower.tessaloom-new-Ab12Cd"},
       false},
  };
  // Cancel, so the test shows the clean-up happens before the question and even when no run
  // follows.
  rec_.reply = "cancel";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    if (c.set_exists) write_file(set / "old.txt", "old");
    for (const auto& name : c.left)
      write_file(out / name / "old.txt", name.find("-old-") != std::string::npos ? "old" : "unfinished");
    rec_.conflicts.clear();
    EXPECT_EQ(run_job(in_, rec_.callbacks()).outcome, JobOutcome::CANCELLED);
    // In the second case no set folder existed until the moved-aside one was put back, and the
    // question still names the set folder.
    EXPECT_THAT(rec_.conflicts, ElementsAre(set.string()));
    EXPECT_THAT(listing(out), ElementsAre("moc_Tower"));
    EXPECT_EQ(tessaloom::test::read_file(set / "old.txt"), "old");
  }
}

TEST_F(Job, OverwriteNeverDeletesASymlinkedFolderTarget) {
  // The set folder is a link to a folder elsewhere: only the link goes.
  write_file(dir_ / "elsewhere" / "keep.txt", "keep");
  fs::create_directories(dir_ / "out");
  // The set folder is a symbolic link to a real folder outside the output folder.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "out" / "moc_Tower");
  rec_.reply = "overwrite";
  ASSERT_TRUE(run_job(in_, rec_.callbacks()).done());
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep.txt"));
  // The link is replaced by a real folder, and the folder it pointed to keeps its file.
  EXPECT_FALSE(fs::is_symlink(dir_ / "out" / "moc_Tower"));
}

TEST_F(Job, MissingLibraryFailsAfterScanningMessage) {
  in_.library_path = (dir_ / "nowhere").string();
  const JobResult run = run_job(in_, rec_.callbacks());
  EXPECT_EQ(run.outcome, JobOutcome::FAILED);
  EXPECT_EQ(run.message, "Directory not found: " + (dir_ / "nowhere").string());
  // The scan is the last stage announced; the run fails before it creates any output folder.
  EXPECT_EQ(rec_.messages.back(), "Scanning library…");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(Job, ServerOnlyNeverLooksAtTheLibraryPath) {
  HttpsServer server;
  server.get("/api/parts/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    // Only 3001 is served; every other part gets a 404.
    if (req.matches[1] == "3001.stl") return res.set_content(stl(), "model/stl");
    res.status = 404;
  });
  server.start();
  ::setenv("TESSALOOM_PARTS_SERVER", server.url().c_str(), 1);
  ::setenv("TESSALOOM_CA_BUNDLE", server.pki().ca_file().c_str(), 1);
  in_.library_path = (dir_ / "nowhere").string();
  in_.source_mode = SourceMode::SERVER_ONLY;
  const JobResult run = run_job(in_, rec_.callbacks());
  EXPECT_EQ(run.outcome, JobOutcome::DONE);  // a missing part is listed, not a failure
  const auto& payload = run.payload;
  ::unsetenv("TESSALOOM_PARTS_SERVER");
  ::unsetenv("TESSALOOM_CA_BUNDLE");
  ASSERT_TRUE(payload);
  EXPECT_EQ(rec_.stages().front(), "Server only mode — skipping local library…");
  // 3003 is not served, so it ends up in the missing list and is not part of server_parts.
  EXPECT_EQ(payload->result.server_parts, std::set<std::string>{"3001"});
  // Each missing line reads as part, quantity and colour name.
  EXPECT_EQ(payload->result.missing, std::vector<std::string>{"3003 x1 (Red)"});
}

TEST_F(Job, LocalAndServerFetchesWhatTheLibraryLacksOnceBeforeAssembly) {
  HttpsServer server;
  server.get("/api/parts/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] == "3020.stl" || req.matches[1] == "4073.stl")
      return res.set_content(stl(), "model/stl");
    res.status = 404;
  });
  server.start();
  ::setenv("TESSALOOM_PARTS_SERVER", server.url().c_str(), 1);
  ::setenv("TESSALOOM_CA_BUNDLE", server.pki().ca_file().c_str(), 1);
  // 3001 is local, and 3003a is local by its base number through 3003_Brick.stl. 3020p01 is served
  // only under its base 3020. 4073 comes on two lines in two colours, and 99999 does not exist
  // anywhere.
  write_file(dir_ / "Tower.csv",
             "Part,Color,Quantity\n3001,4,2\n3020p01,4,1\n4073,4,1\n99999,4,1\n4073,1,1\n3003a,4,1\n");
  in_.source_mode = SourceMode::LOCAL_SERVER;
  auto payload = run_job(in_, rec_.callbacks()).payload;
  ::unsetenv("TESSALOOM_PARTS_SERVER");
  ::unsetenv("TESSALOOM_CA_BUNDLE");
  ASSERT_TRUE(payload);
  // 3001 and 3003a (by its base number) are local; the rest is asked for once
  // each, all before the first line is looked up.
  std::map<std::string, int> asked;
  for (auto& r : server.requests()) ++asked[r.path];
  // Each path is asked once: 4073 once for its two lines, and 3020p01 first as it stands and then
  // by its base number.
  EXPECT_EQ(asked, (std::map<std::string, int>{{"/api/parts/3020p01.stl", 1},
                                               {"/api/parts/3020.stl", 1},
                                               {"/api/parts/4073.stl", 1},
                                               {"/api/parts/99999.stl", 1}}));
  auto first_lookup = std::find_if(rec_.messages.begin(), rec_.messages.end(),
                                   [](auto& m) { return m.rfind("Checking ", 0) == 0; });
  // Three part numbers were missing locally, 3020p01, 4073 and 99999, and all of them are fetched
  // before the first line is checked.
  EXPECT_EQ(*std::prev(first_lookup), "Downloading parts… 3/3");
  // Named as in the parts list, so 3020p01 is listed even though its file came from 3020.
  EXPECT_EQ(payload->result.server_parts, (std::set<std::string>{"3020p01", "4073"}));
  EXPECT_EQ(payload->result.missing, std::vector<std::string>{"99999 x1 (Red)"});
}

TEST_F(Job, RebrickableRunResolvesAnnouncesAndUsesTheLastPartName) {
  // The API key the fake expects; the run sends in_.api_key, which is set to match below.
  FakeRebrickable api("k");
  Json part_a = {{"part", {{"part_num", "3001"}, {"name", "Brick 2 x 4"}}},
                 {"color", {{"id", 4}, {"name", "Red"}}},
                 {"quantity", 1}};
  Json part_b = part_a;
  // A second line of the same part number with a newer name and another colour.
  part_b["part"]["name"] = "Brick 2 x 4 (new name)";
  part_b["color"] = {{"id", 1}, {"name", "Blue"}};
  api.add_set("75344-1", {{"set_num", "75344-1"}, {"name", "Boba Fett's Starship"}},
              Json::array({part_a, part_b}));
  api.set_colors(Json::array({Json{{"id", 1}, {"name", "Blue"}, {"rgb", "0055BF"}},
                              Json{{"id", 4}, {"name", "Red"}, {"rgb", "C91A09"}}}));
  api.start();
  ::setenv("TESSALOOM_REBRICKABLE_API", api.base_url().c_str(), 1);
  ::setenv("TESSALOOM_CA_BUNDLE", api.ca_file().c_str(), 1);
  in_.moc_path.clear();
  // Has no version suffix; the run resolves it to 75344-1 and reports that through
  // resolved_set_num.
  in_.set_num = "75344";
  in_.api_key = "k";
  in_.naming_mode = NamingMode::STANDARD;
  in_.output_mode = OutputMode::BAMBU_3MF;
  auto payload = run_job(in_, rec_.callbacks()).payload;
  ::unsetenv("TESSALOOM_REBRICKABLE_API");
  ::unsetenv("TESSALOOM_CA_BUNDLE");
  ASSERT_TRUE(payload);
  EXPECT_THAT(rec_.resolved, ElementsAre("75344-1"));
  EXPECT_THAT(rec_.stages(), ElementsAre("Scanning library…", "Fetching parts list…", "Fetching set info…",
                                         "Fetching colors…", "Exporting Excel…", "Building Bambu 3MF 1/1…",
                                         "Bambu 3MF done"));
  // Set number and set name joined, with the apostrophe dropped and the spaces turned into
  // underscores.
  fs::path set_dir = dir_ / "out" / "75344-1_Boba_Fetts_Starship";
  EXPECT_EQ(payload->result.output_dir, set_dir);
  // Both lines take the name of the last line of that part number.
  EXPECT_TRUE(fs::exists(set_dir / "Red" / "3001_Brick_2_x_4_(new_name)_1.stl"));
  EXPECT_TRUE(fs::exists(set_dir / "Blue" / "3001_Brick_2_x_4_(new_name)_1.stl"));
  // Colours keep their Rebrickable ids here, unlike the numbered colours of a MOC run.
  EXPECT_EQ(payload->parts[0].color_id, 4);
  ASSERT_TRUE(payload->three_mf.has_value());
  // One copy for each of the two lines.
  EXPECT_EQ(payload->three_mf->total_parts, 2);
  EXPECT_TRUE(payload->three_mf->ok());
}

}  // namespace

TEST_F(Job, LdrawLibraryFillsTheGapsOfAnEmptyStlLibrary) {
  // 9999 is in neither the STL library nor the LDraw library.
  write_file(dir_ / "Bricks.csv", "Part,Color,Quantity\n3001,4,2\n3024,4,1\n3069b,4,1\n9999,4,1\n");
  fs::create_directories(dir_ / "empty");
  in_.library_path = (dir_ / "empty").string();
  in_.moc_path = (dir_ / "Bricks.csv").string();
  in_.ldraw_path = (data_dir() / "ldraw").string();
  in_.output_mode = OutputMode::ORCA_3MF;
  auto payload = run_job(in_, rec_.callbacks()).payload;
  ASSERT_TRUE(payload);
  const AssemblyResult& r = payload->result;
  EXPECT_EQ(r.ldraw_parts, (std::set<std::string>{"3001", "3024", "3069b"}));
  ASSERT_EQ(r.missing.size(), 1u);
  EXPECT_EQ(r.missing[0].substr(0, 6), "9999 x");
  // 2 + 1 + 1 copies for the three parts that LDraw has.
  EXPECT_EQ(r.copied_files, 4);
  // The converted files sit in the cache of this run's home folder.
  EXPECT_TRUE(fs::is_directory(dir_ / ".tessaloom" / "ldraw_stl"));
  // Every copy goes into the 3MF project, which lib3mf reads back.
  ASSERT_TRUE(payload->three_mf && payload->three_mf->ok());
  EXPECT_EQ(payload->three_mf->total_parts, 4);
  for (const auto& file : payload->three_mf->files) {
    Lib3mfView view = read_with_lib3mf(file);
    EXPECT_EQ(view.error, "");
    // Each copy becomes a mesh of its own, and no component points at a missing object.
    EXPECT_EQ(view.mesh_objects, 4);
    EXPECT_EQ(view.unresolved_components, 0);
  }
}

TEST_F(Job, AConfiguredFolderThatIsNoLdrawLibraryStopsTheRun) {
  // A parts folder with no p folder beside it is not enough to count as an LDraw library.
  write_file(dir_ / "notldraw" / "parts" / "3001.dat", "");
  in_.ldraw_path = (dir_ / "notldraw").string();
  const JobResult run = run_job(in_, rec_.callbacks());
  EXPECT_EQ(run.outcome, JobOutcome::FAILED);
  EXPECT_EQ(run.message, "The LDraw library folder " + in_.ldraw_path +
                             " does not hold an LDraw library (its folders parts and p are missing).");
  // The check fails the run before any output folder is made.
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}
