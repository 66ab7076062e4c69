// The slicer template patcher: writes one OrcaSlicer or Bambu Studio 3MF
// project from a list of coloured parts, starting from a template project with
// 9 plates of 40 prepared objects (360 slots). Both slicers share one
// implementation; they differ only in a small table of texts and in whether
// the build items are moved to the plate centres.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records.h"
#include "stop.h"

namespace tessaloom::core {

// Plates of a template; length of the filament colour list written.
inline constexpr int MAX_PLATES = 9;
// Slots per plate; the slots taken by each colour are rounded up to a multiple of it.
inline constexpr int PARTS_PER_PLATE = 40;
// The mesh object of a part gets the id: slot object id * OBJECT_ID_FACTOR.
inline constexpr long long OBJECT_ID_FACTOR = 10000;

// Centre of a plate in build coordinates, as the texts written into an Orca
// build item transform (plate p: 128.0 + 307.2 * ((p-1) mod 3), 128.0 - 307.2 * ((p-1) div 3)).
struct PlateCenter {
  std::string_view x;
  std::string_view y;
};
inline constexpr std::array<PlateCenter, MAX_PLATES> PLATE_CENTERS = {{
    {"128.0", "128.0"},
    {"435.2", "128.0"},
    {"742.4", "128.0"},
    {"128.0", "-179.2"},
    {"435.2", "-179.2"},
    {"742.4", "-179.2"},
    {"128.0", "-486.4"},
    {"435.2", "-486.4"},
    {"742.4", "-486.4"},
}};
// The centre of plate `plate` (1..9); any other number gives plate 1's centre.
PlateCenter plate_center(int plate);

// The two slicers a project can be written for.
enum class SlicerVariant { ORCA, BAMBU };

// One template object that a part can take over.
struct Slot {
  int plate_num = 0;
  long long outer_id = 0;

  bool operator==(const Slot&) const = default;
};

// The variant's default template: resource_path("templates/template_orca.3mf")
// or resource_path("templates/template_bambu.3mf").
std::string TEMPLATE_PATH(SlicerVariant variant);

// Write a project at `output_path` (replacing any file there) from `parts`,
// using `template_path` or the variant's default template. True when the file
// was written; false after any failure, which is logged and, with `failure`,
// given there as one readable cause. Throws nothing but
// Stopped: once `stop` is requested, between two parts or while the package
// is written, after removing its temporary file (an existing file at
// `output_path` stays as it was).
bool patch_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                    const std::optional<std::string>& template_path = std::nullopt,
                    const StopFlag* stop = nullptr, std::string* failure = nullptr);
bool patch_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                     const std::optional<std::string>& template_path = std::nullopt,
                     const StopFlag* stop = nullptr, std::string* failure = nullptr);

// The patcher of each variant with its default template.
bool create_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                     const StopFlag* stop = nullptr, std::string* failure = nullptr);
bool create_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                      const StopFlag* stop = nullptr, std::string* failure = nullptr);

// The variant's slot list: loaded from `template_path` by the first successful
// call and then served from the variant's process-wide cache, whatever path is
// given. Throws Error when the template cannot be read (the cache stays empty).
std::vector<Slot> _load_slots(SlicerVariant variant, const std::string& template_path);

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
