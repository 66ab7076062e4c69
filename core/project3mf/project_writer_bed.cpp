// The bed of a template: its printable area and excluded areas, checked, and
// where each plate and each part on it stand in the project.
#include "core/geometry/model_text.h"
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "core/base/error.h"
#include "core/base/fsutil.h"

namespace tessaloom::core::detail {

namespace fs = std::filesystem;

namespace {

// "The template {name} has a damaged {setting}: {what}": a bed setting that no
// printer has. Arranged on such a bed, parts would go anywhere (10^19 mm
// out for an "inf"), so the project is not written.
Error damaged_bed(const std::string& template_name, std::string_view setting, const std::string& what) {
  return Error("The template " + (template_name.empty() ? std::string() : template_name + " ") +
               "has a damaged " + std::string(setting) + ": " + what);
}

// A corner "XxY"; the clause for damaged_bed() in `problem` when it is not one.
std::optional<Point2> parse_point(const std::string& text, std::string& problem) {
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string::npos) {
    problem = quoted + " is not a point";
    return std::nullopt;
  }
  double xy[2] = {0, 0};
  const std::string_view parts[2] = {std::string_view(text).substr(0, x),
                                     std::string_view(text).substr(x + 1)};
  for (int k = 0; k < 2; ++k) {
    const std::string_view t = parts[k];
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), xy[k]);
    if (ptr != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      problem = quoted + " is not a point";
      return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range || !std::isfinite(xy[k])) {
      problem = quoted + " is not a finite number";
      return std::nullopt;
    }
  }
  return Point2{xy[0], xy[1]};
}

std::vector<Point2> parse_polygon(const nlohmann::json& value, std::string_view setting,
                                  const std::string& template_name) {
  std::vector<Point2> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (!v.is_string()) continue;
    std::string problem;
    auto point = parse_point(v.get<std::string>(), problem);
    if (!point) throw damaged_bed(template_name, setting, problem);
    out.push_back(*point);
  }
  return out;
}

}  // namespace

// The transform of a build item: the turn about Z, then the move. A quarter
// turn's 0 and ±1 are written as such, other angles' sines and cosines to 4
// decimals like the coordinates (the arranger leaves room for that).
std::string item_transform(const Placement& p, const Point2& origin) {
  auto entry = [](double v) {
    if (v == 0.0) return std::string("0");
    if (v == 1.0 || v == -1.0) return std::string(v > 0 ? "1" : "-1");
    return format_coordinate(round4(v));
  };
  const Turn t = turn_of(p.angle);
  const std::string c = entry(t.c), s = entry(t.s), minus_s = entry(-t.s);
  const std::string x = format_coordinate(round4(p.x + origin.x));
  const std::string y = format_coordinate(round4(p.y + origin.y));
  return c + " " + s + " 0 " + minus_s + " " + c + " 0 0 0 1 " + x + " " + y + " 0";
}

// The bed that the template's project settings describe.
PlateBed project_bed(Package& package, const fs::path& template_path) {
  if (!package.find(PROJECT_SETTINGS_ENTRY)) return bed_from_project_settings("");
  return bed_from_project_settings(text_entry(package, PROJECT_SETTINGS_ENTRY),
                                   path_to_utf8(template_path.filename()));
}

}  // namespace tessaloom::core::detail

namespace tessaloom::core {

using namespace detail;

PlateBed bed_from_project_settings(std::string_view project_settings, const std::string& template_name) {
  PlateBed bed;
  const nlohmann::json settings = nlohmann::json::parse(project_settings, nullptr, false);
  if (settings.is_object()) {
    if (auto it = settings.find("printable_area"); it != settings.end()) {
      bed.printable_area = parse_polygon(*it, "printable_area", template_name);
      if (!bed.printable_area.empty()) {
        if (std::string problem = printable_area_problem(bed.printable_area); !problem.empty())
          throw damaged_bed(template_name, "printable_area", problem);
      }
    }
    if (auto it = settings.find("bed_exclude_area"); it != settings.end()) {
      std::vector<Point2> excluded = parse_polygon(*it, "bed_exclude_area", template_name);
      if (std::string problem = excluded_area_problem(excluded); !problem.empty())
        throw damaged_bed(template_name, "bed_exclude_area", problem);
      if (!excluded.empty()) bed.excluded_areas.push_back(std::move(excluded));
    }
  }
  if (bed.printable_area.empty()) {
    bed.printable_area = {
        {0, 0}, {DEFAULT_BED_SIZE, 0}, {DEFAULT_BED_SIZE, DEFAULT_BED_SIZE}, {0, DEFAULT_BED_SIZE}};
  }
  return bed;
}

}  // namespace tessaloom::core

namespace tessaloom::core {

using namespace detail;

PlateBed template_bed(const std::string& template_path) {
  const fs::path path = path_from_utf8(template_path);
  auto settings = read_zip_entry(path, std::string(PROJECT_SETTINGS_ENTRY));
  return bed_from_project_settings(settings ? *settings : std::string(), path_to_utf8(path.filename()));
}

}  // namespace tessaloom::core

namespace tessaloom::core::detail {

Point2 plate_origin(int plate, int plate_count, const PlateBed& bed) {
  const int n = std::max(plate_count, 1);
  int columns = static_cast<int>(std::lround(std::sqrt(static_cast<double>(n))));
  if (columns * columns < n && std::sqrt(static_cast<double>(n)) > columns) ++columns;
  columns = std::max(columns, 1);
  const Rect2 area = bounding_rect(bed.printable_area);
  // The slicers take the bed size as whole millimetres.
  const double stride_x = static_cast<double>(static_cast<long long>(area.width())) * 1.2;
  const double stride_y = static_cast<double>(static_cast<long long>(area.depth())) * 1.2;
  const int i = std::max(plate, 1) - 1;
  return {(i % columns) * stride_x, -(i / columns) * stride_y};
}

}  // namespace tessaloom::core::detail
