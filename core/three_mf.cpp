/*
 * Turns a folder of colour sub-folders holding STL files into one or more 3MF files for a slicer.
 * _gather_parts lists the parts in build order, and _part_footprints reads each one. Parts that
 * give no triangles are left out. _plan_plates then arranges each colour run on the template's
 * bed, and _plan_chunks packs the runs into files of at most MAX_PLATES plates. Each chunk goes to
 * a ThreeMfWriter. build_3mf_files supplies the slicer's patcher as that writer and collects its
 * plate pictures. `parts` and `footprints` stay index-aligned throughout, and _plan_plates may
 * reorder `parts` in place before chunks are sliced from it.
 */
#include "core/three_mf.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/patch_3mf.h"
#include "core/text.h"
#include "core/three_mf_internal.h"

namespace tessaloom::core {

namespace {

namespace fs = std::filesystem;

// Entries of `dir` (one level), in the order of the listing.
template <typename Keep>
std::vector<fs::directory_entry> list_dir(const fs::path& dir, Keep keep) {
  // Opening the listing, each step and its end are checked through an error code, so any failure
  // becomes fs_error naming `dir` rather than a filesystem_error; `keep` sees each entry once.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw fs_error(ec, dir);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs_error(ec, dir);
    if (keep(*it)) out.push_back(*it);
  }
  if (ec) throw fs_error(ec, dir);
  return out;
}

std::string clean_hex(std::string_view hex) {
  // Strips every leading '#', so "#a1b2c3" and "##a1b2c3" both give "A1B2C3"; a string made only
  // of '#' gives an empty result.
  std::size_t start = hex.find_first_not_of('#');
  if (start == std::string_view::npos) return {};
  return to_upper_ascii(hex.substr(start));
}

std::string file_name(const std::string& label, int i, int n) {
  // A single chunk gives an unnumbered name such as "parts_colored_orca.3mf"; with three chunks
  // the second is "parts_colored_orca_2.3mf", numbered from 1.
  if (n == 1) return "parts_colored_" + label + ".3mf";
  return "parts_colored_" + label + "_" + std::to_string(i) + ".3mf";
}

std::string capitalised(std::string label) {
  // Only the first byte is upper-cased, so "bambu" becomes "Bambu"; an empty label comes back
  // unchanged.
  if (!label.empty()) label[0] = static_cast<char>(to_upper_ascii(label.substr(0, 1))[0]);
  return label;
}

SlicerVariant parse_slicer(const std::string& slicer) {
  // An unknown name ends the build with Error before any folder is read.
  if (auto variant = slicer_from_string(slicer)) return *variant;
  throw Error("Unknown slicer: '" + slicer + "' (expected 'orca' or 'bambu')");
}

}  // namespace

std::string _color_folder_to_name(std::string_view folder_name) {
  std::string name(folder_name);
  // No other change is made, so "dark_bluish_gray" maps to "dark bluish gray" and the colour map
  // must be keyed by exactly that text.
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

std::vector<ThreeMfPart> _gather_parts(const fs::path& set_dir, const ColorHexMap& color_hex) {
  // An entry whose type cannot be read counts as not a folder, because is_directory with an error
  // code returns false.
  auto folders = list_dir(set_dir, [](const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_directory(ec);
  });
  std::vector<std::pair<std::string, fs::directory_entry>> keyed;
  keyed.reserve(folders.size());
  for (auto& f : folders)
    keyed.emplace_back(to_lower_unicode(path_to_utf8(f.path().filename())), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<ThreeMfPart> parts;
  for (const auto& [key, folder] : keyed) {
    const std::string color_name = _color_folder_to_name(path_to_utf8(folder.path().filename()));
    auto found = color_hex.find(color_name);
    // A colour name missing from `color_hex` gets white "FFFFFF"; a found value loses its leading
    // '#' and is upper-cased.
    const std::string hex = found == color_hex.end() ? "FFFFFF" : clean_hex(found->second);

    // File names as compared: byte for byte, as Linux names them.
    auto compare_name = [](const fs::path& p) { return path_to_utf8(p.filename()); };
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& e : list_dir(folder.path(), [](const fs::directory_entry& e) {
           std::error_code ec;
           return e.is_regular_file(ec);
         })) {
      std::string name = compare_name(e.path());
      // Only the lower-case ".stl" suffix is taken, so "brick.STL" is skipped.
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".stl") == 0)
        files.emplace_back(name, e.path());
    }
    // Files in a folder sort byte-wise, so "B.stl" comes before "a.stl"; the parts of one folder
    // stay contiguous, folder after folder.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, path] : files) {
      parts.push_back(ThreeMfPart{path_to_utf8(path.stem()), path_to_utf8(path), hex, color_name, 1});
    }
  }
  return parts;
}

std::vector<int> _color_runs(const std::vector<ThreeMfPart>& parts) {
  std::vector<int> runs;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A new run opens on the first part and wherever color_name changes, so names A, A, B, A give
    // runs 2, 1, 1; an empty list gives no runs.
    if (i == 0 || parts[i].color_name != parts[i - 1].color_name) runs.push_back(0);
    ++runs.back();
  }
  return runs;
}

std::vector<int> _plan_chunks(const std::vector<std::vector<int>>& run_plates) {
  std::vector<int> chunks;
  int current = 0;  // entries in the open chunk
  int plates = 0;   // its plates
  // A chunk is pushed only when it holds entries, so a run ending exactly on a file boundary
  // leaves no empty chunk.
  auto close = [&] {
    if (current > 0) chunks.push_back(current);
    current = 0;
    plates = 0;
  };
  auto sum = [](auto begin, auto end) { return std::accumulate(begin, end, 0); };
  for (const std::vector<int>& run : run_plates) {
    const int k = static_cast<int>(run.size());
    const int entries = sum(run.begin(), run.end());
    // A run with no entries takes no plate and leaves the open chunk as it is.
    if (entries <= 0) continue;
    // With a limit of 3 plates, runs {5,5}, {2} and {1,1,1,1} give chunks 12, 3, 1. The first two
    // runs share a file of 3 plates. The third run exceeds the limit, so its first three plates
    // fill one file and its last plate stays open for the runs after it.
    if (k > MAX_PLATES) {
      // A run longer than a file: whole files of its first plates, the rest left open.
      close();
      int p = 0;
      for (; p + MAX_PLATES <= k; p += MAX_PLATES)
        chunks.push_back(sum(run.begin() + p, run.begin() + p + MAX_PLATES));
      current = sum(run.begin() + p, run.end());
      plates = k - p;
    } else if (plates + k > MAX_PLATES) {
      close();
      current = entries;
      plates = k;
    } else {
      current += entries;
      plates += k;
    }
  }
  close();
  return chunks;
}

std::vector<std::vector<int>> _plan_plates(std::vector<ThreeMfPart>& parts,
                                           const std::vector<Footprint>& footprints, const PlateBed& bed,
                                           std::vector<std::string>* warnings) {
  std::vector<std::vector<int>> run_plates;
  std::size_t begin = 0;
  for (int length : _color_runs(parts)) {
    const std::size_t n = static_cast<std::size_t>(length);
    // Each run takes the same slice of `footprints` as of `parts`, which relies on the two being
    // index-aligned.
    const std::vector<Footprint> run(footprints.begin() + static_cast<std::ptrdiff_t>(begin),
                                     footprints.begin() + static_cast<std::ptrdiff_t>(begin + n));
    const std::vector<ArrangedPlate> plates = _arrange_parts(run, bed);
    std::vector<int> sizes;
    std::vector<ThreeMfPart> in_plate_order;
    for (const ArrangedPlate& plate : plates) {
      sizes.push_back(static_cast<int>(plate.placements.size()));
      // p.part indexes the run, so begin + p.part finds the part in `parts`; every part on an
      // oversize plate is named in a warning.
      for (const Placement& p : plate.placements) {
        if (plate.oversize && warnings)
          warnings->push_back("too large for the plate: " + parts[begin + p.part].name);
        in_plate_order.push_back(parts[begin + p.part]);
      }
    }
    // A run cut into several files must be cut between its plates.
    if (plates.size() > static_cast<std::size_t>(MAX_PLATES)) {
      // Only runs needing several files are overwritten with their copies in plate order;
      // `footprints` keeps the gather order, and a run kept in one file keeps its gather order.
      std::move(in_plate_order.begin(), in_plate_order.end(),
                parts.begin() + static_cast<std::ptrdiff_t>(begin));
    }
    run_plates.push_back(std::move(sizes));
    begin += n;
  }
  return run_plates;
}

ThreeMfResult _build_3mf_files_with(const ThreeMfWriter& writer, const fs::path& set_dir,
                                    SlicerVariant variant, const ColorHexMap& color_hex,
                                    const ProgressCallback& progress_cb, const StopFlag* stop) {
  // The slicer's name as the file names, the log and the messages show it.
  const std::string slicer(to_string(variant));
  ThreeMfResult result;
  result.label = slicer;

  std::vector<ThreeMfPart> parts = _gather_parts(set_dir, color_hex);
  // With no STL at all, the result returns with only its label set.
  if (parts.empty()) {
    log::root()->warn("build_3mf_files: no STL files under {}", path_to_utf8(set_dir));
    return result;
  }

  // A part whose STL gives no triangles is left out before the plates are
  // planned, so that it takes no room in any file.
  std::vector<Footprint> footprints;
  {
    std::vector<ThreeMfPart> readable;
    // read[i] belongs to parts[i]; a part counts as readable when its footprint is present.
    std::vector<PartFootprint> read = _part_footprints(parts);
    // Facets that a file gives but that cannot be placed (a NaN, a number
    // beyond a float) leave a hole in the part: told once per file.
    std::set<std::string> told;
    // The warning is keyed by the name without its copy number, so several copies of one file give
    // a single warning.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (read[i].footprint && read[i].dropped_facets > 0 &&
          told.insert(without_copy_number(parts[i].name)).second)
        result.warnings.push_back(without_copy_number(parts[i].name) + ": " +
                                  std::to_string(read[i].dropped_facets) + " of " +
                                  std::to_string(read[i].facets) + " facets unreadable, left out");
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (read[i].footprint) {
        footprints.push_back(*read[i].footprint);
        readable.push_back(std::move(parts[i]));
        continue;
      }
      log::root()->warn("build_3mf_files: {} ({}) left out, unreadable STL {}: {}", parts[i].name,
                        parts[i].color_name, parts[i].stl_path, read[i].problem);
      result.left_out.push_back(LeftOutPart{parts[i].name, parts[i].color_name, read[i].problem});
    }
    // `parts` and `footprints` now hold exactly the readable parts, in the same order.
    parts = std::move(readable);
  }
  result.total_parts = static_cast<int>(parts.size());
  // When every part was unreadable, the result has left_out entries but no chunks or files.
  if (parts.empty()) return result;

  // Plates by fit: each colour run takes as many plates as the arranger fills.
  PlateBed bed;
  try {
    bed = _template_bed(TEMPLATE_PATH(variant));
  } catch (const std::exception&) {
    // The patcher reports an unreadable or damaged template for each file
    // and writes none; plan for the default bed meanwhile.
    bed = _bed_from_project_settings("");
  }
  // _plan_plates may reorder `parts` in place, and the chunks below are sliced from that order
  // using the sizes from _plan_chunks.
  const std::vector<int> plan = _plan_chunks(_plan_plates(parts, footprints, bed, &result.warnings));
  const int n = static_cast<int>(plan.size());
  result.chunks = n;
  const std::string label_text = capitalised(slicer);

  // The files written and those not, for the message of a stop.
  auto stopped = [&](int first_not_written) {
    std::string written, not_written;
    for (const auto& f : result.files) written += (written.empty() ? "" : ", ") + path_to_utf8(f.filename());
    for (int k = first_not_written; k <= n; ++k)
      not_written += (not_written.empty() ? "" : ", ") + file_name(slicer, k, n);
    return Stopped("3MF files written: " + (written.empty() ? std::string("none") : written) +
                   "; not written: " + not_written);
  };

  // A writer may still leave out a part whose file changed since it was read.
  const std::size_t left_out_before_writing = result.left_out.size();
  auto begin = parts.begin();
  for (int i = 1; i <= n; ++i) {
    // A stop is checked only before each file, so a stop arriving after the last file is ignored
    // and the result returns normally.
    if (stop_requested(stop)) throw stopped(i);
    // Each chunk takes the next plan[i - 1] parts, in the order _plan_plates left them.
    const std::vector<ThreeMfPart> chunk(begin, begin + plan[i - 1]);
    begin += plan[i - 1];
    const fs::path out = set_dir / file_name(slicer, i, n);
    const std::string out_text = path_to_utf8(out);
    if (progress_cb) {
      // Progress reports i - 1 files done of n before file i is written, and n of n after the
      // loop.
      progress_cb(
          i - 1, n,
          "Building " + label_text + " 3MF " + std::to_string(i) + "/" + std::to_string(n) + "\u2026");
    }
    bool written = false;
    std::string failure;
    try {
      written = writer(chunk, out_text, failure, result.left_out);
    } catch (const Stopped&) {
      // A stop inside the writer is rethrown with file i listed as not written; other exceptions
      // propagate unchanged.
      throw stopped(i);
    }
    if (written) {
      result.files.push_back(out);
      log::root()->info("3MF {} {}/{}: {} parts -> {}", slicer, i, n, chunk.size(), out_text);
    } else {
      log::root()->error("3MF {} chunk {} failed", slicer, i);
      // A failed file is recorded, and the loop goes on with the next chunk.
      result.failed.emplace_back(out, failure.empty() ? std::string("not written") : failure);
    }
  }
  // Parts left out before writing were never counted, so only those the writer added are taken off
  // total_parts.
  result.total_parts -= static_cast<int>(result.left_out.size() - left_out_before_writing);
  if (progress_cb) progress_cb(n, n, label_text + " 3MF done");
  return result;
}

ThreeMfResult build_3mf_files(const fs::path& set_dir, SlicerVariant slicer, const ColorHexMap& color_hex,
                              const ProgressCallback& progress_cb, const StopFlag* stop) {
  // Any variant other than ORCA uses the Bambu patcher.
  const auto create = slicer == SlicerVariant::ORCA ? create_3mf_orca : create_3mf_bambu;
  // The plate pictures of each file written, in the order of the files.
  std::vector<std::vector<PlatePicture>> pictures;
  const ThreeMfWriter writer = [create, stop, &pictures](const std::vector<ThreeMfPart>& parts,
                                                         const std::string& path, std::string& failure,
                                                         std::vector<LeftOutPart>& left_out) {
    std::vector<PlatePicture> drawn;
    const bool written = create(parts, path, stop, &failure, &left_out, &drawn);
    // Pictures are kept only for written files, so pictures[k] matches result.files[k]; a thrown
    // stop discards them along with the result.
    if (written) pictures.push_back(std::move(drawn));
    return written;
  };
  ThreeMfResult result = _build_3mf_files_with(writer, set_dir, slicer, color_hex, progress_cb, stop);
  result.plate_pictures = std::move(pictures);
  return result;
}

ThreeMfResult build_3mf_files(const fs::path& set_dir, const std::string& slicer,
                              const ColorHexMap& color_hex, const ProgressCallback& progress_cb,
                              const StopFlag* stop) {
  return build_3mf_files(set_dir, parse_slicer(slicer), color_hex, progress_cb, stop);
}

ColorHexMap color_hex_by_name(const std::vector<MocPart>& moc_parts) {
  ColorHexMap map;
  // A colour name given twice keeps the last hex.
  for (const MocPart& p : moc_parts) map.insert_or_assign(p.color_name, p.color_hex);
  return map;
}

ColorHexMap color_hex_by_name(const std::vector<SetPart>& parts, const ColorTable& colors) {
  ColorHexMap map;
  for (const SetPart& p : parts) {
    const ColorEntry* entry = colors.find(p.color_id);
    // A colour id missing from the table gives white "FFFFFF", and the last part with a given
    // colour name sets its hex.
    map.insert_or_assign(p.color_name, entry ? entry->hex : std::string("FFFFFF"));
  }
  return map;
}

}  // namespace tessaloom::core
