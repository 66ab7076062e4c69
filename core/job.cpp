#include "core/job.h"

#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "core/assembler.h"
#include "core/error.h"
#include "core/excel_export.h"
#include "core/fsutil.h"
#include "core/ldraw_library.h"
#include "core/library.h"
#include "core/log.h"
#include "core/moc_parser.h"
#include "core/rebrickable.h"
#include "core/remote_library.h"
#include "core/report.h"
#include "core/resolve.h"
#include "core/set_folder.h"
#include "core/three_mf.h"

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

// The new set folder of an overwrite until it takes the old one's place:
// whatever ends the run before that (a failure, a stop) removes it.
struct UnfinishedFolder {
  fs::path path;
  UnfinishedFolder() = default;
  UnfinishedFolder(const UnfinishedFolder&) = delete;
  UnfinishedFolder& operator=(const UnfinishedFolder&) = delete;
  ~UnfinishedFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
      log::get("core.job")
          ->warn("Could not remove the unfinished set folder {}: {}", path_to_utf8(path), ec.message());
  }
};

// Why the new set of an overwrite is not complete enough to replace the old one.
std::string not_complete(const ThreeMfResult& three_mf) {
  std::string text = "The new set is not complete: " + std::to_string(three_mf.failed.size()) + " of " +
                     std::to_string(three_mf.chunks) + " 3MF file(s) not written (";
  for (std::size_t i = 0; i < three_mf.failed.size(); ++i)
    text += (i ? "; " : "") + path_to_utf8(three_mf.failed[i].first.filename()) + " — " +
            three_mf.failed[i].second;
  return text + ").";
}

std::optional<JobPayload> run_steps(const JobInputs& in, const JobCallbacks& cb, fs::path& kept);

}  // namespace

std::optional<std::string> validate(const JobInputs& in, InputField* field) {
  auto problem = [field](InputField at, const char* message) {
    if (field) *field = at;
    return std::optional<std::string>(message);
  };
  if (in.source_mode != SourceMode::SERVER_ONLY && in.library_path.empty())
    return problem(InputField::LIBRARY_PATH, "Please select your STL library folder.");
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

std::optional<JobPayload> run_job(const JobInputs& in, const JobCallbacks& cb) {
  // Set while an overwrite builds its new set folder: a failure then also
  // says that the old one is kept.
  fs::path kept;
  try {
    return run_steps(in, cb, kept);
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    if (kept.empty()) throw;
    throw Error(user_message(e) + " " + old_folder_kept(kept));
  }
}

namespace {

std::optional<JobPayload> run_steps(const JobInputs& in, const JobCallbacks& cb, fs::path& kept) {
  auto progress = [&](int current, int total, const std::string& message) {
    if (cb.progress) cb.progress(current, total, message);
  };
  // The stages go into the log too, so that the log of a failed run shows
  // how far it got.
  auto logger = log::get("core.job");
  auto stage = [&](const std::string& message) {
    logger->info("{}", message);
    progress(0, 1, message);
  };
  logger->info("Run: {} → {} (source {}, output {})", in.moc_path.empty() ? "set " + in.set_num : in.moc_path,
               in.output_path, to_string(in.source_mode), to_string(in.output_mode));
  const bool uses_server = in.source_mode != SourceMode::LOCAL_ONLY;
  const StopFlag* stop = cb.stop;
  // Before the set folder is touched, a stop has nothing to report but that.
  auto stop_before_writing = [&] { stop_point(stop, NOTHING_WRITTEN); };

  // 1. Parts server client.
  std::unique_ptr<RemoteLibrary> remote;
  if (uses_server) {
    RemoteLibrary::Tuning tuning;
    tuning.stop = stop;
    remote = std::make_unique<RemoteLibrary>(std::nullopt, std::nullopt, std::move(tuning));
  }

  // 2. Local library.
  std::optional<Library> library;
  if (in.source_mode == SourceMode::SERVER_ONLY) {
    stage("Server only mode — skipping local library…");
  } else {
    stage("Scanning library…");
    library.emplace(load_library(path_from_utf8(in.library_path)));
  }
  stop_before_writing();

  // 2b. LDraw library, the source of last resort; a configured folder that is
  // not a library stops the run before anything is written.
  std::unique_ptr<LdrawLibrary> ldraw;
  if (auto dir = ldraw_library::find_library_dir(in.ldraw_path)) {
    ldraw = std::make_unique<LdrawLibrary>(*dir, std::nullopt, in.ldraw);
    log::get("core.job")
        ->info("LDraw library: {} ({}; {})", path_to_utf8(*dir),
               ldraw->version.empty() ? "no version line" : ldraw->version, describe(ldraw->options()));
  }

  // 3. Parts list.
  std::string set_num = in.set_num;
  std::string set_name;
  std::vector<SetPart> parts;
  std::vector<MocPart> moc_entries;
  std::vector<std::string> list_left_out;
  ColorTable colors;
  const bool is_moc = !in.moc_path.empty();
  if (is_moc) {
    stage("Parsing MOC file…");
    fs::path moc = path_from_utf8(in.moc_path);
    MocList list = read_moc_file(moc);
    moc_entries = std::move(list.parts);
    list_left_out = std::move(list.left_out);
    for (const auto& note : list_left_out) logger->info("Left out of the parts list: {}", note);
    parts.reserve(moc_entries.size());
    for (const auto& e : moc_entries)
      parts.push_back(SetPart{e.part_num, e.color_name, -1, e.quantity, false, ""});
    set_name = path_to_utf8(moc.stem());
    set_num = "moc";
  } else {
    stage("Fetching parts list…");
    rebrickable::Settings settings;
    settings.stop = stop;
    RebrickableClient client(in.api_key, std::move(settings));
    set_num = _resolve_set_num(set_num, client);
    if (cb.resolved_set_num) cb.resolved_set_num(set_num);
    parts = client.get_set_parts(set_num);
    stage("Fetching set info…");
    set_name = client.get_set_name(set_num);
    stage("Fetching colors…");
    colors = client.get_colors();
  }
  stop_before_writing();

  // A colour without a name gets a folder of its own like any other colour:
  // copies at the top of the set folder would be left out of the 3MF files.
  for (MocPart& e : moc_entries)
    if (e.color_name.empty()) e.color_name = "Unknown";
  for (SetPart& p : parts)
    if (p.color_name.empty()) p.color_name = "Unknown";

  // 4. Official part names, the last line of a part number winning.
  std::map<std::string, std::string> part_names;
  for (const auto& p : parts)
    if (!p.part_name.empty()) part_names[p.part_num] = p.part_name;

  // 5. An existing set folder: ask what to do.
  const fs::path output_root = path_from_utf8(in.output_path);
  const fs::path set_dir = output_root / path_from_utf8(_set_folder_name(set_num, set_name));
  std::error_code ec;
  // What a killed overwrite left beside the set folder goes first, so that a
  // set folder it had moved aside is back before the question.
  sweep_set_folder_temps(set_dir);
  // An overwrite builds the new set beside the old folder, which stays until
  // the new one is complete.
  bool overwrite = false;
  if (fs::exists(fs::symlink_status(set_dir, ec))) {
    const ConflictReply reply =
        cb.folder_conflict ? cb.folder_conflict(path_to_utf8(set_dir)) : ConflictReply{};
    stop_before_writing();
    switch (reply.kind) {
      case ConflictReply::Kind::CANCEL:
        return std::nullopt;
      case ConflictReply::Kind::OVERWRITE:
        overwrite = true;
        break;
      case ConflictReply::Kind::RENAME:
        set_name = set_name_for_folder(set_num, reply.new_name);
        sweep_set_folder_temps(output_root / path_from_utf8(_set_folder_name(set_num, set_name)));
        break;
      case ConflictReply::Kind::INTO_EXISTING:
        break;
    }
  }
  const std::optional<SlicerVariant> slicer = slicer_of(in.output_mode);
  const bool wants_3mf = slicer.has_value();
  const std::string later_3mf = wants_3mf ? " and the 3MF projects" : "";

  // 6. Assembly. The parts from the server come first, many at once, so that
  // the assembler finds them in the cache instead of waiting for one answer
  // after the other.
  if (remote) {
    try {
      remote->prefetch(
          _server_part_nums(parts, library ? &*library : nullptr, in.prefer_supports, in.source_mode),
          progress);
    } catch (const Stopped&) {
      throw Stopped(NOTHING_WRITTEN);
    }
  }

  // 6b. What the copies take, before the first one is made: a run of more
  // pieces than anyone builds by hand is asked about, and one that cannot
  // fit on the output volume fails with nothing written.
  // An overwrite's copies go beside the set folder, not into it.
  const std::optional<VolumeSpace> space = volume_space(overwrite ? output_root : set_dir);
  CopyPlan plan;
  try {
    plan = _plan_copies(parts, library ? &*library : nullptr, in.prefer_supports, in.source_mode,
                        remote.get(), ldraw.get(), space ? space->block_size : 1, progress, stop);
  } catch (const Stopped&) {
    throw Stopped(NOTHING_WRITTEN);
  }
  logger->info("The set makes {} copies of {} bytes", plan.copies, plan.bytes);
  if (plan.copies > MAX_PIECES_WITHOUT_ASKING) {
    const bool go_on = cb.large_run && cb.large_run(plan.copies, plan.bytes);
    stop_before_writing();
    if (!go_on) {
      logger->info("A run of {} copies was not confirmed; nothing was written", plan.copies);
      return std::nullopt;
    }
  }
  if (space) {
    // The old set folder of an overwrite gives no room back while the new one
    // is built: both must fit at once.
    logger->info("{} has {} bytes free{}", path_to_utf8(space->measured), space->available,
                 overwrite ? "; the old set folder stays until the new one is complete" : "");
    if (plan.bytes > space->available) {
      const auto [needed_text, free_text] = format_gb_pair(plan.bytes, space->available);
      throw Error("Not enough free space in " + path_to_utf8(output_root) + ": the set needs " + needed_text +
                  " GB, " + free_text + " GB free" +
                  (overwrite ? " (the old set folder stays until the new one is complete, so both need room "
                               "at once)"
                             : ""));
    }
  }
  UnfinishedFolder unfinished;
  if (overwrite) {
    // Only ever the folder that the job computed under the output root.
    if (!strictly_inside(set_dir, output_root))
      throw Error("Refusing to replace " + path_to_utf8(set_dir) + ": it is not a set folder inside " +
                  path_to_utf8(output_root));
    unfinished.path = make_new_set_folder(set_dir);
    kept = set_dir;
    logger->info("Building the new set in {}", path_to_utf8(unfinished.path));
  }

  AssemblyResult result;
  try {
    result = assemble(set_num, parts, library ? &*library : nullptr, output_root,
                      {.set_name = set_name,
                       .naming_mode = in.naming_mode,
                       .part_names = &part_names,
                       .prefer_supports = in.prefer_supports,
                       .source_mode = in.source_mode,
                       .remote_library = remote.get(),
                       .ldraw_library = ldraw.get(),
                       .progress = progress,
                       .stop = stop,
                       .into = unfinished.path});
  } catch (const Stopped& e) {
    if (overwrite)
      throw Stopped("Stopped: " + std::string(e.what()) +
                    ". Not done: the rest of the parts list, missing_parts.txt, the Excel parts list" +
                    later_3mf + ". " + old_folder_kept(set_dir));
    throw Stopped("Stopped: " + std::string(e.what()) + " in " +
                  path_to_utf8(output_root / path_from_utf8(_set_folder_name(set_num, set_name))) +
                  ". Not done: the rest of the parts list, missing_parts.txt, the Excel parts list" +
                  later_3mf + ".");
  }
  logger->info("Set folder {}: {} of {} lines found, {} files copied", path_to_utf8(result.output_dir),
               result.found.size(), result.total_parts, result.copied_files);
  if (remote && remote->unreachable()) result.server_unreachable = *remote->unreachable();
  result.list_left_out = std::move(list_left_out);
  if (is_moc) result.list_file = path_to_utf8(path_from_utf8(in.moc_path).filename());
  // Temporary files that a killed run left in this set folder.
  sweep_temp_files(result.output_dir);
  const std::string folder_text = path_to_utf8(result.output_dir);
  // An overwrite's stops name the old set folder, which they keep.
  const std::string kept_text = overwrite ? " " + old_folder_kept(set_dir) : "";
  if (stop_requested(stop))
    throw Stopped((overwrite ? "Stopped: the copies of the new set are complete"
                             : "Stopped: the set folder " + folder_text + " is complete") +
                  ". Not done: the Excel parts list" + later_3mf + "." + kept_text);

  // 7. Excel.
  stage("Exporting Excel…");
  if (is_moc) {
    ColorTable moc_colors;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      int id = MOC_COLOR_ID_BASE + static_cast<int>(i);
      parts[i].color_id = id;
      moc_colors.insert_or_assign(id, ColorEntry{moc_entries[i].color_name, moc_entries[i].color_hex});
    }
    export_to_excel(result, parts, set_name, &moc_colors, &result.replaced);
  } else {
    export_to_excel(result, parts, set_name, &colors, &result.replaced);
  }

  // 8. 3MF projects.
  std::optional<ThreeMfResult> three_mf;
  if (wants_3mf) {
    const std::string done =
        overwrite ? "Stopped: the copies and the Excel parts list of the new set are complete"
                  : "Stopped: the set folder " + folder_text + " and the Excel parts list are complete";
    if (stop_requested(stop)) throw Stopped(done + ". Not done: the 3MF projects." + kept_text);
    auto hex_by_name = is_moc ? color_hex_by_name(moc_entries) : color_hex_by_name(parts, colors);
    try {
      three_mf = build_3mf_files(result.output_dir, *slicer, hex_by_name, progress, stop, in.three_mf,
                                 &result.copied_from);
    } catch (const Stopped& e) {
      throw Stopped(done + "; " + e.what() + "." + kept_text);
    }
  }

  // 9. An overwrite's new set takes the old one's place, once complete.
  if (overwrite) {
    if (three_mf && !three_mf->failed.empty()) throw Error(not_complete(*three_mf));
    stage("Replacing the old set folder…");
    const fs::path old_dir = put_new_set_folder_in_place(unfinished.path, set_dir);
    unfinished.path.clear();
    kept.clear();
    stage("Removing the old set folder…");
    remove_old_set_folder(old_dir);
    // What the run hands back names the files where they now are.
    result.output_dir = set_dir;
    if (three_mf) {
      for (fs::path& file : three_mf->files) file = set_dir / file.filename();
    }
  }

  return JobPayload{std::move(result), std::move(parts), std::move(three_mf)};
}

}  // namespace

}  // namespace tessaloom::core
