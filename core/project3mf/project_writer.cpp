// The slicer project writer. One implementation; the Orca and Bambu variants
// are two descriptions that differ only in the table below. The template's
// texts, its package, its bed and the part models each have a file of their
// own beside this one.
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/base/resources.h"
#include "core/base/text.h"
#include "core/base/zip_writer.h"

namespace tessaloom::core {

using namespace detail;

namespace {

namespace fs = std::filesystem;

struct VariantDescription {
  SlicerVariant variant;
  std::string_view function_name;     // "patch_3mf_orca": prefix of the failure message
  std::string_view template_file;     // relative to the resource root
  std::string_view template_missing;  // {path}
  std::string_view out_of_plates;     // {index}
  std::string_view start_message;     // {parts} {colours} {plates}
  std::string_view success_message;   // {path} {assigned} {colours}
};

constexpr VariantDescription ORCA = {
    SlicerVariant::ORCA,
    "patch_3mf_orca",
    "templates/template_orca.3mf",
    "Orca template not found: {path}",
    "Ran out of plates at {index}",
    "patch_3mf_orca: {parts} parts, {colours} colors, {plates} plates",
    "Orca 3MF saved: {path} ({assigned} parts, {colours} colors)",
};

constexpr VariantDescription BAMBU = {
    SlicerVariant::BAMBU,
    "patch_3mf_bambu",
    "templates/template_bambu.3mf",
    "Bambu template not found: {path}",
    "Ran out of plates at part {index}",
    "patch_3mf_bambu: {parts} parts, {colours} colors",
    "Bambu 3MF saved: {path} ({assigned} parts assigned)",
};

const VariantDescription& describe(SlicerVariant v) {
  return v == SlicerVariant::ORCA ? ORCA : BAMBU;
}

// Fills the named placeholders that a message uses; the others are ignored.
template <typename... Args>
std::string message(std::string_view pattern, const Args&... args) {
  return fmt::format(fmt::runtime(pattern), args...);
}

// A colour of the parts given, with its parts in their order.
struct Color {
  std::string name;
  std::string hex;
  std::vector<std::size_t> parts;  // indices into the parts
};

std::string color_hex(const ThreeMfPart& part) {
  std::string_view hex = part.color_hex.empty() ? std::string_view("FFFFFF") : part.color_hex;
  while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  return to_upper_ascii(hex);
}

// Colours in order of first appearance, each with its parts.
std::vector<Color> group_colors(const std::vector<ThreeMfPart>& parts) {
  std::vector<Color> colors;
  std::unordered_map<std::string, std::size_t> color_index;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ThreeMfPart& part = parts[i];
    const std::string name = part.color_name.empty() ? "Unknown" : part.color_name;
    auto [it, fresh] = color_index.emplace(name, colors.size());
    if (fresh) colors.push_back(Color{name, color_hex(part), {}});
    colors[it->second].parts.push_back(i);
  }
  return colors;
}

// A part whose STL gave no triangles leaves the project before it is
// arranged: the template's placeholder mesh under the part's name would be
// printed as if it were the part. Gives the number of parts kept.
std::size_t leave_out_unreadable(const VariantDescription& v, const std::vector<ThreeMfPart>& parts,
                                 const std::vector<PartFootprint>& part_models, std::vector<Color>& colors,
                                 std::vector<LeftOutPart>& left_out) {
  std::size_t readable = 0;
  for (Color& color : colors) {
    std::vector<std::size_t> kept_parts;
    for (std::size_t i : color.parts) {
      if (part_models[i].footprint) {
        kept_parts.push_back(i);
        continue;
      }
      const ThreeMfPart& part = parts[i];
      log::root()->warn("{}: {} ({}) left out, unreadable STL: {}", v.function_name, part.name,
                        part.color_name, part_models[i].problem);
      left_out.push_back(LeftOutPart{part.name, part.color_name, part_models[i].problem});
    }
    readable += kept_parts.size();
    color.parts = std::move(kept_parts);
  }
  return readable;
}

// The pictures of the used plates, drawn from the meshes as they pass on
// their way into the package.
struct PlatePictures {
  std::optional<PlatePictureMaker> maker;
  std::vector<std::pair<std::size_t, std::size_t>> item_of;  // plate and item of each assignment

  void plan(const std::vector<Assignment>& assignments, const ProjectPlan& project, const PlateBed& bed) {
    // Copies of a part have its footprint; a part whose footprint no other
    // part has is no copy, and its mesh is not compared with the others.
    std::map<std::array<double, 4>, std::pair<int, int>> footprints;  // parts, class
    auto key = [&](const Assignment& a) {
      const Footprint& f = project.footprints[a.part];
      return std::array<double, 4>{f.min_x, f.min_y, f.max_x, f.max_y};
    };
    for (const Assignment& a : assignments) ++footprints[key(a)].first;
    int classes = 0;
    for (auto& [footprint, found] : footprints) found.second = found.first > 1 ? classes++ : -1;
    std::map<int, std::size_t> plate_index;
    std::vector<PlateContents> contents;
    for (const Assignment& a : assignments) {
      auto [it, fresh] = plate_index.emplace(a.plate, contents.size());
      const ProjectColor& color = project.colors[a.color];
      if (fresh) contents.push_back({a.plate, color.name, color.hex, {}, {}});
      PlateContents& plate = contents[it->second];
      item_of.emplace_back(it->second, plate.items.size());
      plate.items.push_back(a.placement);
      plate.copy_class.push_back(footprints[key(a)].second);
    }
    maker.emplace(std::move(contents), bed);
  }

  MeshSeen seen() {
    if (!maker) return {};
    return [this](std::size_t i, const std::vector<Vertex>& vertices,
                  const std::vector<std::array<std::uint32_t, 3>>& faces) {
      const auto [plate, item] = item_of[i];
      maker->draw(plate, item, vertices, faces);
    };
  }
};

// Logs a failure that ends the patch before anything is written and gives
// `result` with its cause, for the caller to return.
PatchResult refuse(const std::string& logged, const std::string& cause, PatchResult result) {
  log::root()->error(logged);
  result.written = false;
  result.failure = cause;
  return result;
}

// The parts given, arranged as a project of their own: each colour on plates
// of its own, as many as it fills, up to the plates and filaments a project
// may have. Parts without a footprint (their STL gave no triangles) are not
// placed.
ProjectPlan plan_project(const VariantDescription& v, const std::vector<ThreeMfPart>& parts,
                         const std::vector<PartFootprint>& part_models, const std::vector<Color>& colors,
                         const PlateBed& bed) {
  auto logger = log::root();
  ProjectPlan plan;
  plan.parts = parts;
  for (const PartFootprint& m : part_models) {
    plan.footprints.push_back(m.footprint.value_or(Footprint{}));
    plan.meshes.push_back(m.mesh);
  }
  std::size_t placed = 0;
  for (const Color& color : colors) {
    if (color.parts.empty()) continue;
    if (plan.colors.size() >= static_cast<std::size_t>(MAX_PROJECT_FILAMENTS)) {
      logger->warn(message(v.out_of_plates, fmt::arg("index", placed)));
      continue;
    }
    std::vector<Footprint> footprints;
    for (std::size_t i : color.parts) footprints.push_back(*part_models[i].footprint);
    const std::size_t color_index = plan.colors.size();
    plan.colors.push_back({color.name, color.hex});
    for (const ArrangedPlate& arranged : arrange_plates(footprints, bed)) {
      if (plan.plates.size() >= static_cast<std::size_t>(MAX_PROJECT_PLATES)) {
        logger->warn(message(v.out_of_plates, fmt::arg("index", placed)));
        break;
      }
      ProjectPlate plate{color_index, arranged.placements, arranged.oversize};
      for (Placement& p : plate.placements) {
        p.part = color.parts[p.part];
        if (plate.oversize) logger->warn("too large for the plate: {}", parts[p.part].name);
      }
      placed += plate.placements.size();
      plan.plates.push_back(std::move(plate));
    }
  }
  return plan;
}

// The assignments of a plan, plate by plate, with the ids of their objects.
std::vector<Assignment> assign(const ProjectPlan& plan, long long first_id) {
  std::vector<Assignment> out;
  long long id = first_id;
  for (std::size_t p = 0; p < plan.plates.size(); ++p) {
    for (const Placement& placement : plan.plates[p].placements) {
      // Ids from one counter, as the slicers write them: the mesh, then its object.
      out.push_back(
          Assignment{static_cast<int>(p + 1), placement.part, plan.plates[p].color, placement, id + 1, id});
      id += 2;
    }
  }
  return out;
}

// The template's entries made the project's: the part files streamed take
// their places in the package order (and `streamed`), the main model and the
// plate settings hold a copy of the prepared object for each part written,
// the relationships name the part files, and the project settings fit the
// project's filaments and plates.
void fill_template_entries(Package& package, const ProjectModel& project_model,
                           const std::vector<Assignment>& assignments, const ProjectPlan& plan,
                           const PlateBed& bed, std::set<std::string>& streamed) {
  const int plate_count = static_cast<int>(plan.plates.size());
  std::vector<long long> written;
  for (const Assignment& a : assignments) {
    const std::string entry = part_entry(a.object_id);
    package.set(entry, std::string());  // its place in the package order
    streamed.insert(entry);
    written.push_back(a.object_id);
  }
  const std::vector<std::string> template_meshes = component_paths(text_entry(package, MODEL_ENTRY));
  auto [model, settings] =
      project_texts(project_model, assignments, plan.parts, plan.colors, plate_count, bed);
  build_relationships(written, template_meshes, model, package);
  *package.find(MODEL_ENTRY) = std::move(model);
  *package.find(MODEL_SETTINGS_ENTRY) = std::move(settings);
  if (package.find(PROJECT_SETTINGS_ENTRY)) {
    std::string& project = text_entry(package, PROJECT_SETTINGS_ENTRY);
    std::vector<std::string> filaments;
    for (const ProjectColor& c : plan.colors) filaments.push_back(c.hex);
    project = fit_project_settings(project, filaments, plate_count);
  }
}

PatchResult write_project(const VariantDescription& v, const ProjectPlan& plan,
                          const std::string& output_path, const std::optional<std::string>& template_path_arg,
                          const StopFlag* stop, bool with_pictures, PatchResult result = {}) {
  auto logger = log::root();
  const std::string template_text = template_path_arg ? *template_path_arg : default_template_path(v.variant);
  const fs::path template_path = path_from_utf8(template_text);
  if (std::error_code ec; !fs::exists(template_path, ec)) {
    const std::string text = message(v.template_missing, fmt::arg("path", template_text));
    return refuse(text, text, std::move(result));
  }
  fs::path tmp;
  try {
    Package package = read_template(template_path);
    const std::string& model_text = text_entry(package, MODEL_ENTRY);
    const ProjectModel project_model =
        read_project_model(model_text, text_entry(package, MODEL_SETTINGS_ENTRY));
    const PlateBed bed = project_bed(package, template_path);
    std::vector<Assignment> assignments = assign(plan, project_model.first_id);
    if (assignments.empty())
      return refuse("No assignments made", "No part could be placed", std::move(result));

    // Part models go straight into the new package, beside the destination,
    // while they are built: none is held once written. The template entries,
    // which depend on which parts gave a mesh, follow them in the file; the
    // directory lists every entry in package order.
    const fs::path dest = path_from_utf8(output_path);
    tmp = make_temp_beside(dest);
    ZipWriter zip(tmp);
    PlatePictures plate_pictures;
    if (with_pictures) plate_pictures.plan(assignments, plan, bed);
    assignments = stream_part_models(v.function_name, plan.parts, plan.meshes, assignments, zip, stop,
                                     plate_pictures.seen(), result.left_out);

    std::set<std::string> streamed;  // entries already in the file
    fill_template_entries(package, project_model, assignments, plan, bed, streamed);
    if (plate_pictures.maker)
      add_plate_pictures(*plate_pictures.maker, zip, package, streamed, result.pictures);

    finish_package(package, streamed, zip, stop);
    move_into_place(tmp, dest);
    tmp.clear();
    logger->info(message(v.success_message, fmt::arg("path", output_path),
                         fmt::arg("assigned", assignments.size()), fmt::arg("colours", plan.colors.size())));
    result.written = true;
    return result;
  } catch (const Stopped&) {
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    logger->info("{}: stopped at the user's request; {} not written", v.function_name, output_path);
    throw;
  } catch (const std::exception& e) {
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    // The cause reaches the user through the run's report.
    logger->error("{} failed: {}", v.function_name, e.what());
    result.failure = user_message(e);
    return result;
  }
}

PatchResult patch(const VariantDescription& v, const std::vector<ThreeMfPart>& parts,
                  const std::string& output_path, const std::optional<std::string>& template_path_arg,
                  const StopFlag* stop, bool with_pictures = true) {
  auto logger = log::root();
  const std::string template_text = template_path_arg ? *template_path_arg : default_template_path(v.variant);
  if (std::error_code ec; !fs::exists(path_from_utf8(template_text), ec)) {
    const std::string text = message(v.template_missing, fmt::arg("path", template_text));
    return refuse(text, text, {});
  }
  ProjectPlan plan;
  PatchResult result;
  try {
    std::vector<Color> colors = group_colors(parts);
    if (parts.empty()) {
      logger->info(
          message(v.start_message, fmt::arg("parts", 0), fmt::arg("colours", 0), fmt::arg("plates", 0)));
      return refuse("No assignments made", "No part could be placed", {});
    }
    const PlateBed bed = template_bed(template_text);
    const std::vector<PartFootprint> part_models =
        part_footprints(parts, RunControl{{}, stop}, /*logged=*/true);
    if (leave_out_unreadable(v, parts, part_models, colors, result.left_out) == 0)
      return refuse(fmt::format("{}: no part has a readable STL", v.function_name),
                    "No part has a readable STL", std::move(result));
    plan = plan_project(v, parts, part_models, colors, bed);
    logger->info(message(v.start_message, fmt::arg("parts", parts.size()),
                         fmt::arg("colours", colors.size()), fmt::arg("plates", plan.plates.size())));
  } catch (const Stopped&) {
    logger->info("{}: stopped at the user's request; {} not written", v.function_name, output_path);
    throw;
  } catch (const std::exception& e) {
    logger->error("{} failed: {}", v.function_name, e.what());
    result.failure = user_message(e);
    return result;
  }
  return write_project(v, plan, output_path, template_text, stop, with_pictures, std::move(result));
}

}  // namespace

std::string default_template_path(SlicerVariant variant) {
  return path_to_utf8(resource_path(describe(variant).template_file));
}

PatchResult patch_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                           const std::optional<std::string>& template_path, const RunControl& control) {
  return patch(ORCA, parts, output_path, template_path, control.stop);
}

PatchResult patch_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                            const std::optional<std::string>& template_path, const RunControl& control) {
  return patch(BAMBU, parts, output_path, template_path, control.stop);
}

PatchResult create_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                            const RunControl& control) {
  return patch_3mf_orca(parts, output_path, std::nullopt, control);
}

PatchResult create_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                             const RunControl& control) {
  return patch_3mf_bambu(parts, output_path, std::nullopt, control);
}

PatchResult write_3mf_project(SlicerVariant variant, const ProjectPlan& plan, const std::string& output_path,
                              const std::optional<std::string>& template_path, const RunControl& control) {
  return write_project(describe(variant), plan, output_path, template_path, control.stop, true);
}

namespace detail {

bool patch_3mf_without_pictures(SlicerVariant variant, const std::vector<ThreeMfPart>& parts,
                                const std::string& output_path) {
  return patch(describe(variant), parts, output_path, std::nullopt, nullptr, false).written;
}

}  // namespace detail

}  // namespace tessaloom::core
