// One whole run: from the user's inputs to the set folder, the workbook and
// the 3MF projects. The desktop window (through AssemblyWorker) and
// tessaloom-cli both drive this one function.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/records.h"
#include "core/base/run_control.h"
#include "core/project3mf/batch_builder.h"
#include "core/sources/ldraw_options.h"

namespace tessaloom::core {

// A run that makes more copies than this asks first (the window) or needs
// to be allowed (the command line): a typo in a quantity or a model that
// places its sub-models over and over must not fill the disk.
inline constexpr std::uintmax_t MAX_PIECES_WITHOUT_ASKING = 100'000;

struct JobInputs {
  std::string set_num;       // as typed ("75344" or "75344-1")
  std::string api_key;       // Rebrickable key; used only without a MOC file
  std::string library_path;  // not used in SourceMode::SERVER_ONLY and LDRAW_ONLY
  std::string output_path;   // the output root
  NamingMode naming_mode = NamingMode::KEEP_ORIGINAL;
  std::string moc_path;  // when non-empty, used instead of the set number
  bool prefer_supports = false;
  OutputMode output_mode = OutputMode::STL_ONLY;
  SourceMode source_mode = SourceMode::LOCAL_ONLY;
  // The LDraw library that converts parts no other source has; when empty,
  // $LDRAWDIR, ~/ldraw or /usr/share/ldraw if one of them is a library.
  std::string ldraw_path;
  // How it converts: 48-sided primitives, the studs' fit allowance.
  LdrawOptions ldraw;
  // How the 3MF projects are laid out: parts a plate at most (0: as many as
  // fit) and parts a project at most.
  ThreeMfOptions three_mf;
};

// The first problem of `inputs` that stops a run before it starts, in the
// words that both front ends show, checked in this order: no library folder
// (a source that uses the STL library; "Local" needs none when an LDraw
// library is found), no LDraw library for LDRAW_ONLY, no output folder,
// neither set number nor MOC file, no API key for a set number. Nothing when
// the inputs can run. `field`, when given, receives the input at fault.
enum class InputField { LIBRARY_PATH, OUTPUT_PATH, SET_NUM, API_KEY, LDRAW_PATH };
std::optional<std::string> validate(const JobInputs& inputs, InputField* field = nullptr);

// The source a run uses: "Local" without an STL library folder is LDraw only.
SourceMode effective_source_mode(const JobInputs& inputs);

// The answer to an existing set folder.
struct ConflictReply {
  enum class Kind {
    CANCEL,         // the run ends; nothing is written
    OVERWRITE,      // the new set is built beside the old folder and replaces it once complete
    RENAME,         // `new_name` becomes the set name
    INTO_EXISTING,  // the run goes on into the existing folder
  };
  Kind kind = Kind::CANCEL;
  std::string new_name;  // RENAME only

  bool operator==(const ConflictReply&) const = default;
};

// Text of a reply, as tessaloom-cli's --on-conflict gives it: "cancel",
// "overwrite", "rename:<name>"; INTO_EXISTING is "keep". Any text that is none
// of the first three reads as INTO_EXISTING, which the option refuses. (The
// window hands its typed reply to the job; it has no text.)
std::string to_string(const ConflictReply& reply);
ConflictReply conflict_reply_from_string(std::string_view text);

// What a successful run hands back.
struct JobPayload {
  AssemblyResult result;
  std::vector<SetPart> parts;
  std::optional<ThreeMfResult> three_mf;
};

struct JobCallbacks {
  // Where progress goes, and the request to stop early, set from another
  // thread or a signal handler. The job looks at the stop at safe points and
  // then ends STOPPED, its message saying what was done and what was not; no
  // temporary file stays behind.
  RunControl control;
  // The completed set number (Rebrickable runs only), announced once.
  std::function<void(const std::string& set_num)> resolved_set_num;
  // The set folder exists: returns what to do. Without this callback an
  // existing folder is answered with ConflictReply::Kind::CANCEL.
  std::function<ConflictReply(const std::string& folder)> folder_conflict;
  // The run makes more than MAX_PIECES_WITHOUT_ASKING copies, taking `bytes`:
  // returns true to make them. Without this callback such a run is declined.
  std::function<bool(std::uintmax_t pieces, std::uintmax_t bytes)> large_run;
};

// How a run ended.
enum class JobOutcome {
  DONE,                // everything asked for is made
  DONE_WITH_FAILURES,  // the set folder is made, but an output was not written or the parts server failed
  CANCELLED,           // the set folder exists and the answer was CANCEL; nothing was written
  DECLINED,            // a large run was not confirmed; nothing was written
  STOPPED,             // a stop request ended it
  FAILED,              // an error ended it
};

struct JobResult {
  JobOutcome outcome = JobOutcome::FAILED;
  std::optional<JobPayload> payload = {};  // DONE and DONE_WITH_FAILURES
  // STOPPED: what was done and what was not; FAILED: the one text to show.
  std::string message = {};
  std::string folder = {};    // CANCELLED: the set folder that exists
  std::uintmax_t pieces = 0;  // DECLINED: the copies the run would have made

  bool done() const noexcept { return payload.has_value(); }
};

// Runs the job on the calling thread and says how it ended; throws nothing.
// Before the first copy it adds up what the copies take and fails with "Not
// enough free space in {folder}: …" when the output volume lacks the room
// (with OVERWRITE, beside the old folder, which still takes its room). With
// OVERWRITE, a run that fails or stops keeps the old folder as it was and
// says so, and the unfinished new one is removed; what a killed one leaves
// beside the set folder is cleared by the next run into it.
JobResult run_job(const JobInputs& inputs, const JobCallbacks& callbacks);

}  // namespace tessaloom::core
