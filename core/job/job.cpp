#include "core/job/job.h"

#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/outputs/excel_export.h"
#include "core/outputs/report.h"
#include "core/partslist/moc_parser.h"
#include "core/partslist/rebrickable.h"
#include "core/partslist/resolve.h"
#include "core/project3mf/batch_builder.h"
#include "core/setfolder/assembler.h"
#include "core/setfolder/set_folder.h"
#include "core/sources/ldraw_library.h"
#include "core/sources/library.h"
#include "core/sources/remote_library.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

constexpr int MOC_COLOR_ID_BASE = 1000;
// A folder-conflict reply that gives a new set name: "rename:<name>".
constexpr std::string_view RENAME_PREFIX = "rename:";

// True when `inner` lies strictly below `outer` (both made absolute and
// normalised lexically, symbolic links left as written).
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  fs::path in = fs::absolute(inner).lexically_normal();
  fs::path out = fs::absolute(outer).lexically_normal();
  fs::path rel = in.lexically_relative(out);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

constexpr const char* NOTHING_WRITTEN = "Stopped before anything was written.";

// What an overwrite that did not finish says last: the old set folder is untouched.
std::string old_folder_kept(const fs::path& set_dir) {
  return "The old set folder " + path_to_utf8(set_dir) +
         " is kept as it was; the unfinished new one was removed.";
}

// Why the new set of an overwrite is not complete enough to replace the old one.
std::string not_complete(const ThreeMfResult& three_mf) {
  std::string text = "The new set is not complete: " + std::to_string(three_mf.failed.size()) + " of " +
                     std::to_string(three_mf.chunks) + " 3MF file(s) not written (";
  for (std::size_t i = 0; i < three_mf.failed.size(); ++i)
    text += (i ? "; " : "") + path_to_utf8(three_mf.failed[i].first.filename()) + " — " +
            three_mf.failed[i].second;
  return text + ").";
}

}  // namespace

std::string ldraw_problem(const JobInputs& in);

namespace {

// One run, a method a stage: the sources, the parts list, the set folder's
// question, the copies' plan, the assembly, the workbook, the projects and
// an overwrite's swap. The stages share what earlier ones found.
class JobRun {
 public:
  JobRun(const JobInputs& in, const JobCallbacks& cb, fs::path& kept)
      : in_(in), cb_(cb), kept_(kept), source_mode_(effective_source_mode(in)), stop_(cb.control.stop) {}

  JobResult run() {
    logger_->info("Run: {} → {} (source {}, output {})",
                  in_.moc_path.empty() ? "set " + in_.set_num : in_.moc_path, in_.output_path,
                  to_string(source_mode_), to_string(in_.output_mode));
    open_sources();
    read_parts_list();
    if (!settle_existing_folder())
      return {.outcome = JobOutcome::CANCELLED, .folder = path_to_utf8(set_dir_)};
    slicer_ = slicer_of(in_.output_mode);
    later_3mf_ = slicer_ ? " and the 3MF projects" : "";
    prefetch_from_server();
    if (!weigh_copies()) return {.outcome = JobOutcome::DECLINED, .pieces = plan_.copies};
    check_free_space();
    start_overwrite();
    assemble_set();
    export_workbook();
    build_projects();
    if (overwrite_) put_new_set_in_place();
    const JobOutcome outcome =
        finished_with_problems(result_, three_mf_) ? JobOutcome::DONE_WITH_FAILURES : JobOutcome::DONE;
    return {.outcome = outcome,
            .payload = JobPayload{std::move(result_), std::move(parts_), std::move(three_mf_)}};
  }

 private:
  void progress(int current, int total, const std::string& message) const {
    cb_.control.report(current, total, message);
  }
  // The stages go into the log too, so that the log of a failed run shows
  // how far it got.
  void stage(const std::string& message) const {
    logger_->info("{}", message);
    progress(0, 1, message);
  }
  // Before the set folder is touched, a stop has nothing to report but that.
  void stop_before_writing() const { stop_point(stop_, NOTHING_WRITTEN); }
  Library* library() { return library_ ? &*library_ : nullptr; }

  // 1. The parts server, the STL library and the LDraw library, the source
  // of last resort; a configured LDraw folder that is not a library stops
  // the run before anything is written.
  void open_sources() {
    if (source_mode_ == SourceMode::LOCAL_SERVER || source_mode_ == SourceMode::SERVER_ONLY) {
      RemoteLibrary::Tuning tuning;
      tuning.stop = stop_;
      remote_ = std::make_unique<RemoteLibrary>(std::nullopt, std::nullopt, std::move(tuning));
    }
    if (source_mode_ == SourceMode::SERVER_ONLY) {
      stage("Server only mode — skipping local library…");
    } else if (source_mode_ == SourceMode::LDRAW_ONLY) {
      stage("LDraw only — no STL library…");
    } else {
      stage("Scanning library…");
      library_.emplace(load_library(path_from_utf8(in_.library_path)));
    }
    stop_before_writing();
    if (auto dir = ldraw_library::find_library_dir(in_.ldraw_path)) {
      ldraw_ = std::make_unique<LdrawLibrary>(*dir, std::nullopt, in_.ldraw);
      logger_->info("LDraw library: {} ({}; {})", path_to_utf8(*dir),
                    ldraw_->version.empty() ? "no version line" : ldraw_->version,
                    describe(ldraw_->options()));
    } else if (source_mode_ == SourceMode::LDRAW_ONLY) {
      throw Error(ldraw_problem(in_));
    }
  }

  // 2. The parts list, from the MOC file or from Rebrickable, and the
  // official part names (the last line of a part number winning).
  void read_parts_list() {
    set_num_ = in_.set_num;
    if (is_moc_) {
      stage("Parsing MOC file…");
      fs::path moc = path_from_utf8(in_.moc_path);
      MocList list = read_moc_file(moc);
      moc_entries_ = std::move(list.parts);
      list_left_out_ = std::move(list.left_out);
      for (const auto& note : list_left_out_) logger_->info("Left out of the parts list: {}", note);
      parts_.reserve(moc_entries_.size());
      for (const auto& e : moc_entries_)
        parts_.push_back(SetPart{e.part_num, e.color_name, -1, e.quantity, false, ""});
      set_name_ = path_to_utf8(moc.stem());
      set_num_ = "moc";
    } else {
      stage("Fetching parts list…");
      rebrickable::Settings settings;
      settings.stop = stop_;
      RebrickableClient client(in_.api_key, std::move(settings));
      set_num_ = resolve_set_num(set_num_, client);
      if (cb_.resolved_set_num) cb_.resolved_set_num(set_num_);
      parts_ = client.get_set_parts(set_num_);
      stage("Fetching set info…");
      set_name_ = client.get_set_name(set_num_);
      stage("Fetching colors…");
      colors_ = client.get_colors();
    }
    stop_before_writing();
    // A colour without a name gets a folder of its own like any other colour:
    // copies at the top of the set folder would be left out of the 3MF files.
    for (MocPart& e : moc_entries_)
      if (e.color_name.empty()) e.color_name = "Unknown";
    for (SetPart& p : parts_)
      if (p.color_name.empty()) p.color_name = "Unknown";
    for (const auto& p : parts_)
      if (!p.part_name.empty()) part_names_[p.part_num] = p.part_name;
  }

  fs::path folder_of(const std::string& set_name) const {
    return output_root_ / path_from_utf8(set_folder_name(set_num_, set_name));
  }

  // 3. An existing set folder: asks what to do. False when the answer ends
  // the run.
  bool settle_existing_folder() {
    set_dir_ = folder_of(set_name_);
    // What a killed overwrite left beside the set folder goes first, so that
    // a set folder it had moved aside is back before the question.
    sweep_set_folder_temps(set_dir_);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(set_dir_, ec))) return true;
    const ConflictReply reply =
        cb_.folder_conflict ? cb_.folder_conflict(path_to_utf8(set_dir_)) : ConflictReply{};
    stop_before_writing();
    switch (reply.kind) {
      case ConflictReply::Kind::CANCEL:
        return false;
      case ConflictReply::Kind::OVERWRITE:
        // The new set is built beside the old folder, which stays until the
        // new one is complete.
        overwrite_ = true;
        break;
      case ConflictReply::Kind::RENAME:
        set_name_ = set_name_for_folder(set_num_, reply.new_name);
        sweep_set_folder_temps(folder_of(set_name_));
        break;
      case ConflictReply::Kind::INTO_EXISTING:
        break;
    }
    return true;
  }

  // 4. The parts from the server come first, many at once, so that the
  // assembler finds them in the cache instead of waiting for one answer
  // after the other.
  void prefetch_from_server() {
    if (!remote_) return;
    try {
      remote_->prefetch(server_part_nums(parts_, library(), in_.prefer_supports, source_mode_),
                        cb_.control.progress);
    } catch (const Stopped&) {
      throw Stopped(NOTHING_WRITTEN);
    }
  }

  // 5. What the copies take, before the first one is made: a run of more
  // pieces than anyone builds by hand is asked about. False when it is not
  // allowed. An overwrite's copies go beside the set folder, not into it.
  bool weigh_copies() {
    space_ = volume_space(overwrite_ ? output_root_ : set_dir_);
    try {
      plan_ = plan_copies(parts_, library(), in_.prefer_supports, source_mode_, remote_.get(), ldraw_.get(),
                           space_ ? space_->block_size : 1, cb_.control);
    } catch (const Stopped&) {
      throw Stopped(NOTHING_WRITTEN);
    }
    logger_->info("The set makes {} copies of {} bytes", plan_.copies, plan_.bytes);
    if (plan_.copies <= MAX_PIECES_WITHOUT_ASKING) return true;
    const bool go_on = cb_.large_run && cb_.large_run(plan_.copies, plan_.bytes);
    stop_before_writing();
    if (!go_on) logger_->info("A run of {} copies was not confirmed; nothing was written", plan_.copies);
    return go_on;
  }

  // A set that cannot fit on the output volume fails with nothing written.
  // The old set folder of an overwrite gives no room back while the new one
  // is built: both must fit at once.
  void check_free_space() const {
    if (!space_) return;
    logger_->info("{} has {} bytes free{}", path_to_utf8(space_->measured), space_->available,
                  overwrite_ ? "; the old set folder stays until the new one is complete" : "");
    if (plan_.bytes <= space_->available) return;
    const auto [needed_text, free_text] = format_gb_pair(plan_.bytes, space_->available);
    throw Error("Not enough free space in " + path_to_utf8(output_root_) + ": the set needs " + needed_text +
                " GB, " + free_text + " GB free" +
                (overwrite_ ? " (the old set folder stays until the new one is complete, so both need room "
                              "at once)"
                            : ""));
  }

  void start_overwrite() {
    if (!overwrite_) return;
    // Only ever the folder that the job computed under the output root.
    if (!strictly_inside(set_dir_, output_root_))
      throw Error("Refusing to replace " + path_to_utf8(set_dir_) + ": it is not a set folder inside " +
                  path_to_utf8(output_root_));
    unfinished_.hold(make_new_set_folder(set_dir_));
    kept_ = set_dir_;
    logger_->info("Building the new set in {}", path_to_utf8(unfinished_.path()));
  }

  // 6. The copies.
  void assemble_set() {
    try {
      result_ = assemble(set_num_, parts_, library(), output_root_,
                         {.set_name = set_name_,
                          .naming_mode = in_.naming_mode,
                          .part_names = &part_names_,
                          .prefer_supports = in_.prefer_supports,
                          .source_mode = source_mode_,
                          .remote_library = remote_.get(),
                          .ldraw_library = ldraw_.get(),
                          .control = cb_.control,
                          .into = unfinished_.path()});
    } catch (const Stopped& e) {
      const std::string not_done =
          ". Not done: the rest of the parts list, missing_parts.txt, the Excel parts list" + later_3mf_ +
          ".";
      if (overwrite_)
        throw Stopped("Stopped: " + std::string(e.what()) + not_done + " " + old_folder_kept(set_dir_));
      throw Stopped("Stopped: " + std::string(e.what()) + " in " + path_to_utf8(folder_of(set_name_)) +
                    not_done);
    }
    logger_->info("Set folder {}: {} of {} lines found, {} files copied", path_to_utf8(result_.output_dir),
                  result_.found.size(), result_.total_parts, result_.copied_files);
    if (remote_ && remote_->unreachable()) result_.server_unreachable = *remote_->unreachable();
    result_.list_left_out = std::move(list_left_out_);
    if (is_moc_) result_.list_file = path_to_utf8(path_from_utf8(in_.moc_path).filename());
    // Temporary files that a killed run left in this set folder.
    sweep_temp_files(result_.output_dir);
    folder_text_ = path_to_utf8(result_.output_dir);
    // An overwrite's stops name the old set folder, which they keep.
    kept_text_ = overwrite_ ? " " + old_folder_kept(set_dir_) : "";
    if (stop_requested(stop_))
      throw Stopped((overwrite_ ? "Stopped: the copies of the new set are complete"
                                : "Stopped: the set folder " + folder_text_ + " is complete") +
                    ". Not done: the Excel parts list" + later_3mf_ + "." + kept_text_);
  }

  // 7. The workbook; a MOC's colours get ids of their own for it.
  void export_workbook() {
    stage("Exporting Excel…");
    if (!is_moc_) {
      export_to_excel(result_, parts_, set_name_, &colors_, &result_.replaced);
      return;
    }
    ColorTable moc_colors;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      int id = MOC_COLOR_ID_BASE + static_cast<int>(i);
      parts_[i].color_id = id;
      moc_colors.insert_or_assign(id, ColorEntry{moc_entries_[i].color_name, moc_entries_[i].color_hex});
    }
    export_to_excel(result_, parts_, set_name_, &moc_colors, &result_.replaced);
  }

  // 8. The 3MF projects.
  void build_projects() {
    if (!slicer_) return;
    const std::string done =
        overwrite_ ? "Stopped: the copies and the Excel parts list of the new set are complete"
                   : "Stopped: the set folder " + folder_text_ + " and the Excel parts list are complete";
    if (stop_requested(stop_)) throw Stopped(done + ". Not done: the 3MF projects." + kept_text_);
    auto hex_by_name = is_moc_ ? color_hex_by_name(moc_entries_) : color_hex_by_name(parts_, colors_);
    try {
      three_mf_ = build_3mf_files(result_.output_dir, *slicer_, hex_by_name, cb_.control, in_.three_mf,
                                  &result_.copied_from);
    } catch (const Stopped& e) {
      throw Stopped(done + "; " + e.what() + "." + kept_text_);
    }
  }

  // 9. An overwrite's new set takes the old one's place, once complete.
  void put_new_set_in_place() {
    if (three_mf_ && !three_mf_->failed.empty()) throw Error(not_complete(*three_mf_));
    stage("Replacing the old set folder…");
    const fs::path old_dir = put_new_set_folder_in_place(unfinished_.path(), set_dir_);
    unfinished_.release();
    kept_.clear();
    stage("Removing the old set folder…");
    remove_old_set_folder(old_dir);
    // What the run hands back names the files where they now are.
    result_.output_dir = set_dir_;
    if (three_mf_) {
      for (fs::path& file : three_mf_->files) file = set_dir_ / file.filename();
    }
  }

  const JobInputs& in_;
  const JobCallbacks& cb_;
  // Set while an overwrite builds its new set folder (see run_job).
  fs::path& kept_;
  const SourceMode source_mode_;
  const StopFlag* const stop_;
  const bool is_moc_ = !in_.moc_path.empty();
  const fs::path output_root_ = path_from_utf8(in_.output_path);
  std::shared_ptr<spdlog::logger> logger_ = log::get("core.job");

  std::unique_ptr<RemoteLibrary> remote_;
  std::optional<Library> library_;
  std::unique_ptr<LdrawLibrary> ldraw_;

  std::string set_num_, set_name_;
  std::vector<SetPart> parts_;
  std::vector<MocPart> moc_entries_;
  std::vector<std::string> list_left_out_;
  ColorTable colors_;
  std::map<std::string, std::string> part_names_;

  fs::path set_dir_;
  bool overwrite_ = false;
  std::optional<SlicerVariant> slicer_;
  std::string later_3mf_;
  std::optional<VolumeSpace> space_;
  CopyPlan plan_;
  // The new set folder of an overwrite until it takes the old one's place:
  // whatever ends the run before that (a failure, a stop) removes it.
  ScratchFolder unfinished_{"core.job", "the unfinished set folder"};

  AssemblyResult result_;
  std::string folder_text_, kept_text_;
  std::optional<ThreeMfResult> three_mf_;
};

}  // namespace

// Why the run finds no LDraw library; empty when it finds one.
std::string ldraw_problem(const JobInputs& in) {
  try {
    if (ldraw_library::find_library_dir(in.ldraw_path)) return {};
  } catch (const std::exception& e) {
    return user_message(e);
  }
  return "No LDraw parts library found: choose its folder, or download it first (the button under the "
         "LDraw field, or tessaloom-cli --fetch-ldraw).";
}

SourceMode effective_source_mode(const JobInputs& in) {
  if (in.source_mode == SourceMode::LOCAL_ONLY && in.library_path.empty()) return SourceMode::LDRAW_ONLY;
  return in.source_mode;
}

std::optional<std::string> validate(const JobInputs& in, InputField* field) {
  auto problem = [field](InputField at, const std::string& message) {
    if (field) *field = at;
    return std::optional<std::string>(message);
  };
  // "Local" without a library folder is LDraw only when there is an LDraw library.
  const SourceMode mode = effective_source_mode(in);
  const bool needs_library = mode == SourceMode::LOCAL_ONLY || mode == SourceMode::LOCAL_SERVER;
  if (needs_library && in.library_path.empty())
    return problem(InputField::LIBRARY_PATH, "Please select your STL library folder.");
  if (mode == SourceMode::LDRAW_ONLY) {
    if (const std::string why = ldraw_problem(in); !why.empty()) {
      if (in.source_mode == SourceMode::LOCAL_ONLY)
        return problem(InputField::LIBRARY_PATH, "Please select your STL library folder.");
      return problem(InputField::LDRAW_PATH, why);
    }
  }
  if (in.output_path.empty()) return problem(InputField::OUTPUT_PATH, "Please select an output folder.");
  if (in.moc_path.empty() && in.set_num.empty())
    return problem(InputField::SET_NUM, "Please enter a set number or select a MOC file.");
  if (in.moc_path.empty() && in.api_key.empty())
    return problem(InputField::API_KEY, "Please enter your Rebrickable API key.");
  return std::nullopt;
}

std::string to_string(const ConflictReply& reply) {
  switch (reply.kind) {
    case ConflictReply::Kind::CANCEL:
      return "cancel";
    case ConflictReply::Kind::OVERWRITE:
      return "overwrite";
    case ConflictReply::Kind::RENAME:
      return std::string(RENAME_PREFIX) + reply.new_name;
    case ConflictReply::Kind::INTO_EXISTING:
      break;
  }
  return "keep";
}

ConflictReply conflict_reply_from_string(std::string_view text) {
  if (text == "cancel") return {ConflictReply::Kind::CANCEL, {}};
  if (text == "overwrite") return {ConflictReply::Kind::OVERWRITE, {}};
  if (text.starts_with(RENAME_PREFIX))
    return {ConflictReply::Kind::RENAME, std::string(text.substr(RENAME_PREFIX.size()))};
  return {ConflictReply::Kind::INTO_EXISTING, {}};
}

JobResult run_job(const JobInputs& in, const JobCallbacks& cb) {
  // Set while an overwrite builds its new set folder: a failure then also
  // says that the old one is kept.
  fs::path kept;
  try {
    return JobRun(in, cb, kept).run();
  } catch (const Stopped& e) {
    return {.outcome = JobOutcome::STOPPED, .message = e.what()};
  } catch (const std::exception& e) {
    return {.outcome = JobOutcome::FAILED,
            .message = kept.empty() ? user_message(e) : user_message(e) + " " + old_folder_kept(kept)};
  } catch (...) {
    return {.outcome = JobOutcome::FAILED, .message = "Unknown error"};
  }
}

}  // namespace tessaloom::core
