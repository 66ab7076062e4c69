// Internals of patch_3mf, shared by its source files, its tests and benchmarks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arrange.h"
#include "core/patch_3mf.h"
#include "core/records.h"
#include "core/stop.h"

namespace tessaloom::core {

// One template object that a part can take over.
struct Slot {
  int plate_num = 0;
  long long outer_id = 0;

  bool operator==(const Slot&) const = default;
};

// The variant's slot list: loaded from `template_path` by the first successful
// call and then served from the variant's process-wide cache, whatever path is
// given. Throws Error when the template cannot be read (the cache stays empty).
std::vector<Slot> _load_slots(SlicerVariant variant, const std::string& template_path);

// Origin of plate `plate` (1-based) of `plate_count` in build coordinates, as
// the slicers lay plates out: a grid of round(sqrt(n)) columns (one more when
// that falls short), 1.2 bed widths apart, rows toward -Y.
Point2 _plate_origin(int plate, int plate_count, const PlateBed& bed);

// model_settings.config with a `thumbnail_file` metadata of each listed plate
// naming its picture (one already there is replaced).
std::string _add_thumbnail_files(std::string_view settings, const std::vector<int>& plates);
// The package's relationships with the thumbnail relationships to `plate`'s
// pictures (any earlier thumbnail relationship is replaced).
std::string _add_thumbnail_relationships(std::string_view rels, int plate);
// The content types with a png default (added when missing).
std::string _with_png_content_type(std::string_view content_types);
// Entry names of a plate's pictures: "Metadata/plate_N.png", "Metadata/plate_N_small.png".
std::string _plate_picture_entry(int plate, bool small);

// The variant's default-template project with no plate pictures (for the
// benchmark that sets the pictures' cost against the whole write).
bool _patch_3mf_without_pictures(SlicerVariant variant, const std::vector<ThreeMfPart>& parts,
                                 const std::string& output_path);

// Empties the variant's slot cache (for tests that need a fresh process state).
void _clear_slot_cache(SlicerVariant variant);

// ZIP helpers of the patcher. Entries are (name, bytes) in package order.
// All throw Error with a readable cause.
std::vector<std::pair<std::string, std::string>> _read_zip_entries(const std::filesystem::path& path);
// One entry by name; nullopt when the package has no such entry.
std::optional<std::string> _read_zip_entry(const std::filesystem::path& path, const std::string& name);
// Writes a new package at `path` holding `entries` in order, each deflated.
// A requested `stop` ends the writing (Stopped) and leaves no file at `path`.
void _write_zip_entries(const std::vector<std::pair<std::string, std::string>>& entries,
                        const std::filesystem::path& path, const StopFlag* stop = nullptr);

}  // namespace tessaloom::core
