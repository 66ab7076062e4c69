#include "core/project3mf/batch_builder.h"

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <system_error>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/project3mf/batch_builder_internal.h"
#include "core/project3mf/project_writer.h"

namespace tessaloom::core {

using namespace detail;

namespace {

namespace fs = std::filesystem;

// Entries of `dir` (one level), in the order of the listing.
template <typename Keep>
std::vector<fs::directory_entry> list_dir(const fs::path& dir, Keep keep) {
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
  std::size_t start = hex.find_first_not_of('#');
  if (start == std::string_view::npos) return {};
  return to_upper_ascii(hex.substr(start));
}

std::string file_name(const std::string& label, int i, int n) {
  if (n == 1) return "parts_colored_" + label + ".3mf";
  return "parts_colored_" + label + "_" + std::to_string(i) + ".3mf";
}

std::string capitalised(std::string label) {
  if (!label.empty()) label[0] = static_cast<char>(to_upper_ascii(label.substr(0, 1))[0]);
  return label;
}

SlicerVariant parse_slicer(const std::string& slicer) {
  if (auto variant = slicer_from_string(slicer)) return *variant;
  throw Error("Unknown slicer: '" + slicer + "' (expected 'orca' or 'bambu')");
}

}  // namespace

std::string detail::color_folder_to_name(std::string_view folder_name) {
  std::string name(folder_name);
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

std::vector<ThreeMfPart> detail::gather_parts(const fs::path& set_dir, const ColorHexMap& color_hex,
                                       const CopySources* copies) {
  // The copies' sources by the copies' paths as the listing gives them.
  std::map<fs::path, const fs::path*> source_of;
  if (copies)
    for (const auto& [copy, source] : *copies) source_of.emplace(copy.lexically_normal(), &source);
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
    const std::string color_name = detail::color_folder_to_name(path_to_utf8(folder.path().filename()));
    auto found = color_hex.find(color_name);
    const std::string hex = found == color_hex.end() ? "FFFFFF" : clean_hex(found->second);

    // File names as compared: byte for byte, as Linux names them.
    auto compare_name = [](const fs::path& p) { return path_to_utf8(p.filename()); };
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& e : list_dir(folder.path(), [](const fs::directory_entry& e) {
           std::error_code ec;
           return e.is_regular_file(ec);
         })) {
      std::string name = compare_name(e.path());
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".stl") == 0)
        files.emplace_back(name, e.path());
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, path] : files) {
      ThreeMfPart& part =
          parts.emplace_back(ThreeMfPart{path_to_utf8(path.stem()), path_to_utf8(path), hex, color_name, 1});
      if (auto found = source_of.find(path.lexically_normal()); found != source_of.end())
        part.source = path_to_utf8(*found->second);
    }
  }
  return parts;
}

std::vector<int> detail::color_runs(const std::vector<ThreeMfPart>& parts) {
  std::vector<int> runs;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 || parts[i].color_name != parts[i - 1].color_name) runs.push_back(0);
    ++runs.back();
  }
  return runs;
}

std::vector<std::vector<RunPiece>> detail::plan_files(const std::vector<std::vector<int>>& run_plates,
                                               const FileLimits& limits) {
  struct File {
    std::vector<RunPiece> pieces;
    int plates = 0, colors = 0, objects = 0;

    bool fits(int k, int entries, const FileLimits& limits) const {
      return plates + k <= limits.plates && colors + 1 <= limits.colors &&
             objects + entries <= limits.objects;
    }
    void add(const RunPiece& piece, int entries) {
      pieces.push_back(piece);
      plates += static_cast<int>(piece.plates);
      ++colors;
      objects += entries;
    }
  };
  std::vector<File> files;
  // A piece goes into the first file with room for it (first fit: fewer,
  // fuller files than opening a new one whenever the last is short of room),
  // else into a new file.
  auto place = [&](const RunPiece& piece, int entries) {
    const int k = static_cast<int>(piece.plates);
    for (File& file : files) {
      if (file.fits(k, entries, limits)) {
        file.add(piece, entries);
        return;
      }
    }
    files.emplace_back().add(piece, entries);
  };
  for (std::size_t r = 0; r < run_plates.size(); ++r) {
    const std::vector<int>& run = run_plates[r];
    const std::size_t k = run.size();
    if (k == 0) continue;
    // A colour longer than a file: files of its first plates, each as full as
    // the limits allow; the rest goes where it fits.
    std::size_t p = 0;
    for (;;) {
      std::size_t q = p;
      int taken = 0;
      while (q < k && static_cast<int>(q - p) < limits.plates && taken + run[q] <= limits.objects)
        taken += run[q++];
      if (q == p) taken += run[q++];  // a plate past the object limit on its own still gets a file
      if (q == k) {
        place({r, p, k - p}, taken);
        break;
      }
      files.emplace_back().add({r, p, q - p}, taken);
      p = q;
    }
  }
  std::vector<std::vector<RunPiece>> out;
  for (File& file : files) out.push_back(std::move(file.pieces));
  return out;
}

namespace {

// A colour run's parts, footprints and plates as arranged.
struct ArrangedRun {
  std::size_t begin = 0;  // its first part
  std::vector<ArrangedPlate> plates;
};

}  // namespace

namespace {

// One build_3mf_files() call, stage by stage: read the parts, arrange each
// colour run on plates, plan the files, write each.
class BatchBuild {
 public:
  BatchBuild(const ThreeMfWriter& writer, const fs::path& set_dir, SlicerVariant variant,
             const RunControl& control, const ThreeMfOptions& options)
      : writer_(writer),
        set_dir_(set_dir),
        variant_(variant),
        slicer_(to_string(variant)),
        control_(control),
        options_(options) {
    result_.label = slicer_;
  }

  ThreeMfResult run(std::vector<ThreeMfPart> parts) {
    if (parts.empty()) {
      log::root()->warn("build_3mf_files: no STL files under {}", path_to_utf8(set_dir_));
      return std::move(result_);
    }
    keep_readable(std::move(parts));
    result_.total_parts = static_cast<int>(parts_.size());
    if (parts_.empty()) return std::move(result_);
    arrange_runs();
    write_files();
    return std::move(result_);
  }

 private:
  // A part whose STL gives no triangles is left out before the plates are
  // planned, so that it takes no room in any file. The read that measures a
  // footprint makes the part's mesh for the writer where memory allows.
  void keep_readable(std::vector<ThreeMfPart> parts) {
    std::vector<PartFootprint> read = part_footprints(parts);
    // Facets that a file gives but that cannot be placed (a NaN, a number
    // beyond a float) leave a hole in the part: told once per file.
    std::set<std::string> told;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (read[i].footprint && read[i].dropped_facets > 0 &&
          told.insert(without_copy_number(parts[i].name)).second)
        result_.warnings.push_back(without_copy_number(parts[i].name) + ": " +
                                   std::to_string(read[i].dropped_facets) + " of " +
                                   std::to_string(read[i].facets) + " facets unreadable, left out");
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (read[i].footprint) {
        footprints_.push_back(*read[i].footprint);
        meshes_.push_back(std::move(read[i].mesh));
        parts_.push_back(std::move(parts[i]));
        continue;
      }
      log::root()->warn("build_3mf_files: {} ({}) left out, unreadable STL {}: {}", parts[i].name,
                        parts[i].color_name, parts[i].stl_path, read[i].problem);
      result_.left_out.push_back(LeftOutPart{parts[i].name, parts[i].color_name, read[i].problem});
    }
  }

  PlateBed bed() const {
    try {
      return template_bed(default_template_path(variant_));
    } catch (const std::exception&) {
      // The writer reports an unreadable or damaged template for each file
      // and writes none; plan for the default bed meanwhile.
      return bed_from_project_settings("");
    }
  }

  // Plates by area: each colour run takes as many plates as the arranger
  // fills; then the files, as few as their limits allow.
  void arrange_runs() {
    const PlateBed plate_bed = bed();
    ArrangeOptions arrange;
    arrange.max_parts = static_cast<std::size_t>(options_.max_objects);
    if (options_.max_per_plate > 0)
      arrange.max_parts = std::min(arrange.max_parts, static_cast<std::size_t>(options_.max_per_plate));
    std::vector<std::vector<int>> run_plates;
    std::size_t begin = 0;
    for (int length : detail::color_runs(parts_)) {
      const auto first = footprints_.begin() + static_cast<std::ptrdiff_t>(begin);
      ArrangedRun run{begin,
                      arrange_plates(std::vector<Footprint>(first, first + length), plate_bed, arrange)};
      std::vector<int> sizes;
      for (const ArrangedPlate& plate : run.plates) {
        sizes.push_back(static_cast<int>(plate.placements.size()));
        if (plate.oversize)
          for (const Placement& p : plate.placements)
            result_.warnings.push_back("too large for the plate: " + parts_[begin + p.part].name);
      }
      run_plates.push_back(std::move(sizes));
      runs_.push_back(std::move(run));
      begin += static_cast<std::size_t>(length);
    }
    FileLimits limits;
    limits.objects = options_.max_objects;
    files_ = detail::plan_files(run_plates, limits);
    result_.chunks = static_cast<int>(files_.size());
  }

  // The project of file `i` (1-based): its pieces of runs, each run's colour a filament.
  ProjectPlan project(int i) const {
    ProjectPlan project;
    for (const RunPiece& piece : files_[static_cast<std::size_t>(i - 1)]) {
      const ArrangedRun& run = runs_[piece.run];
      const ThreeMfPart& first = parts_[run.begin];
      const std::size_t color = project.colors.size();
      project.colors.push_back({first.color_name, first.color_hex.empty() ? "FFFFFF" : first.color_hex});
      for (std::size_t p = piece.first_plate; p < piece.first_plate + piece.plates; ++p) {
        const ArrangedPlate& arranged = run.plates[p];
        ProjectPlate plate{color, arranged.placements, arranged.oversize};
        for (Placement& placement : plate.placements) {
          const std::size_t part = run.begin + placement.part;
          placement.part = project.parts.size();
          project.parts.push_back(parts_[part]);
          project.footprints.push_back(footprints_[part]);
          project.meshes.push_back(meshes_[part]);
        }
        project.plates.push_back(std::move(plate));
      }
    }
    return project;
  }

  // The files written and those not, for the message of a stop.
  Stopped stopped(int first_not_written) const {
    const int n = result_.chunks;
    std::string written, not_written;
    for (const auto& f : result_.files) written += (written.empty() ? "" : ", ") + path_to_utf8(f.filename());
    for (int k = first_not_written; k <= n; ++k)
      not_written += (not_written.empty() ? "" : ", ") + file_name(slicer_, k, n);
    return Stopped("3MF files written: " + (written.empty() ? std::string("none") : written) +
                   "; not written: " + not_written);
  }

  void write_files() {
    const int n = result_.chunks;
    const std::string label_text = capitalised(slicer_);
    // A writer may still leave out a part whose file it reads again (its mesh
    // was not kept) when the file changed since it was read.
    const std::size_t left_out_before_writing = result_.left_out.size();
    for (int i = 1; i <= n; ++i) {
      if (control_.stop_requested()) throw stopped(i);
      const ProjectPlan plan = project(i);
      const fs::path out = set_dir_ / file_name(slicer_, i, n);
      const std::string out_text = path_to_utf8(out);
      control_.report(
          i - 1, n,
          "Building " + label_text + " 3MF " + std::to_string(i) + "/" + std::to_string(n) + "\u2026");
      PatchResult written;
      try {
        written = writer_(plan, out_text);
      } catch (const Stopped&) {
        throw stopped(i);
      }
      result_.left_out.insert(result_.left_out.end(), written.left_out.begin(), written.left_out.end());
      if (written) {
        result_.files.push_back(out);
        result_.plate_pictures.push_back(std::move(written.pictures));
        log::root()->info("3MF {} {}/{}: {} parts on {} plates -> {}", slicer_, i, n, plan.parts.size(),
                          plan.plates.size(), out_text);
      } else {
        log::root()->error("3MF {} chunk {} failed", slicer_, i);
        result_.failed.emplace_back(out,
                                    written.failure.empty() ? std::string("not written") : written.failure);
      }
    }
    result_.total_parts -= static_cast<int>(result_.left_out.size() - left_out_before_writing);
    control_.report(n, n, label_text + " 3MF done");
  }

  const ThreeMfWriter& writer_;
  const fs::path set_dir_;
  const SlicerVariant variant_;
  const std::string slicer_;  // the slicer's name as the file names, the log and the messages show it
  const RunControl& control_;
  const ThreeMfOptions& options_;
  ThreeMfResult result_;
  std::vector<ThreeMfPart> parts_;  // the readable ones
  std::vector<Footprint> footprints_;
  std::vector<std::shared_ptr<const PartMesh>> meshes_;
  std::vector<ArrangedRun> runs_;
  std::vector<std::vector<RunPiece>> files_;
};

}  // namespace

ThreeMfResult detail::build_3mf_files_with(const ThreeMfWriter& writer, const fs::path& set_dir,
                                    SlicerVariant variant, const ColorHexMap& color_hex,
                                    const RunControl& control, const ThreeMfOptions& options,
                                    const CopySources* copies) {
  if (options.max_per_plate < 0) throw Error("The parts per plate must be 0 (as many as fit) or more");
  if (options.max_objects < 1) throw Error("The parts per project must be 1 or more");
  return BatchBuild(writer, set_dir, variant, control, options)
      .run(detail::gather_parts(set_dir, color_hex, copies));
}

ThreeMfResult build_3mf_files(const fs::path& set_dir, SlicerVariant slicer, const ColorHexMap& color_hex,
                              const RunControl& control, const ThreeMfOptions& options,
                              const CopySources* copies) {
  const ThreeMfWriter writer = [slicer, &control](const ProjectPlan& plan, const std::string& path) {
    return write_3mf_project(slicer, plan, path, std::nullopt, control.stop_only());
  };
  return detail::build_3mf_files_with(writer, set_dir, slicer, color_hex, control, options, copies);
}

ThreeMfResult build_3mf_files(const fs::path& set_dir, const std::string& slicer,
                              const ColorHexMap& color_hex, const RunControl& control,
                              const ThreeMfOptions& options, const CopySources* copies) {
  return build_3mf_files(set_dir, parse_slicer(slicer), color_hex, control, options, copies);
}

ColorHexMap color_hex_by_name(const std::vector<MocPart>& moc_parts) {
  ColorHexMap map;
  for (const MocPart& p : moc_parts) map.insert_or_assign(p.color_name, p.color_hex);
  return map;
}

ColorHexMap color_hex_by_name(const std::vector<SetPart>& parts, const ColorTable& colors) {
  ColorHexMap map;
  for (const SetPart& p : parts) {
    const ColorEntry* entry = colors.find(p.color_id);
    map.insert_or_assign(p.color_name, entry ? entry->hex : std::string("FFFFFF"));
  }
  return map;
}

}  // namespace tessaloom::core
