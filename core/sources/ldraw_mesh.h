// One LDraw part → a triangle mesh in millimetres, in printing orientation:
// sub-files resolved through the library's search order, type-1 references
// expanded, BFC windings made to point outward, each sub-file parsed once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/geometry/stl_mesh.h"
#include "core/sources/ldraw_options.h"

namespace tessaloom::core {

namespace ldraw {

// Millimetres per LDraw unit.
inline constexpr double LDU_MM = 0.4;
// Deepest chain of type-1 references that a part may have; real parts stay
// well below 15.
inline constexpr int MAX_DEPTH = 64;
// Triangles kept in the expanded sub-file cache; beyond it sub-files are
// expanded again from their parsed form (a bound for very long runs).
inline constexpr std::size_t CACHE_TRIANGLES = 4'000'000;
// Triangles a part may expand to. The largest official part (t1031.dat of the
// 2024-05 library) has 187,224; a few references nested in a file of a few
// kilobytes can ask for billions, so the count comes before any expansion.
inline constexpr std::uint64_t MAX_PART_TRIANGLES = 2'000'000;
// Largest extent a converted part may have on any axis, mm. Real parts stay
// under a metre; beyond this a part is damaged (a scale of 1e30 in a reference).
inline constexpr double MAX_PART_SIZE_MM = 10'000.0;

}  // namespace ldraw

// What one conversion gives.
struct LdrawMesh {
  // Millimetres; LDraw's (x, y, z) becomes (x, z, -y) × 0.4, resting on z = 0.
  // Every triangle winds counter-clockwise seen from outside where the files
  // are BFC-certified; none is degenerate.
  TriangleList triangles;
  // Files of the part's tree without "0 BFC CERTIFY": their triangles keep
  // the order the file gives.
  std::vector<std::string> uncertified_files;
  // References that no search folder holds; the rest of the part is kept.
  std::vector<std::string> missing_files;
  // The part file's "0 !LDRAW_ORG …" line (empty when it has none).
  std::string ldraw_org;
};

// A folder that holds an LDraw library. Looks files up case-insensitively
// and keeps every sub-file it has expanded, so studs and other primitives are
// read once per instance. Not thread-safe.
class LdrawMesher {
 public:
  // Its caches hold expansions made with `options` only. Throws Error for a
  // stud allowance that is not a number or beyond MAX_STUD_ALLOWANCE_MM; the
  // allowance is rounded to whole micrometres.
  explicit LdrawMesher(std::filesystem::path root, LdrawOptions options = {});
  ~LdrawMesher();
  LdrawMesher(const LdrawMesher&) = delete;
  LdrawMesher& operator=(const LdrawMesher&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const LdrawOptions& options() const { return options_; }

  // The file parts/{part_num}.dat (or Unofficial/parts/…), or nothing. Part
  // numbers with a folder separator never name a file.
  std::optional<std::filesystem::path> find_part(std::string_view part_num);

  // A type-1 reference ("s\3001s01.dat", "48\1-4cyli.dat", "stud.dat") → its
  // file through the search order parts/, parts/s/, p/, models/, then the
  // same under Unofficial/; with high_res_primitives, a primitive of p/ that
  // p/48/ also has comes from p/48/.
  std::optional<std::filesystem::path> find_subfile(std::string_view reference);

  // Converts one part file. Throws Error for a file that cannot be read, a
  // reference cycle, a chain deeper than MAX_DEPTH, or no triangles at all;
  // "too complex: more than 2,000,000 triangles" (MAX_PART_TRIANGLES) before
  // anything of such a part is expanded (a stud primitive that grows by the
  // allowance counts twice: it may add strips); "damaged: {size} mm across" for a
  // part larger than MAX_PART_SIZE_MM on an axis (its origin included) or
  // with a coordinate that is not finite.
  LdrawMesh mesh_file(const std::filesystem::path& part_file);

  // Sub-files parsed so far (the warm cache).
  std::size_t cached_files() const;

 private:
  struct Parsed;
  struct Expanded;
  using Index = std::unordered_map<std::string, std::filesystem::path>;
  // A reference resolved: the key that its file is known by ("48/…" for a
  // primitive taken from p/48/), the file, and whether it is a primitive.
  struct Target {
    std::string key;
    std::filesystem::path file;
    bool primitive = false;
  };

  void build_index();
  std::optional<Target> resolve(const std::string& key);
  std::shared_ptr<const Parsed> parse(const std::filesystem::path& file);
  std::shared_ptr<const Parsed> parse_once(const std::string& key, const std::filesystem::path& file);
  std::uint64_t count(const std::string& key, const Parsed& parsed, std::vector<std::string>& stack);
  // `in_stud`: the file is part of a stud primitive being expanded, which
  // grows as a whole; nothing inside it grows again.
  std::shared_ptr<const Expanded> expand(const std::string& key, const std::filesystem::path& file,
                                         std::vector<std::string>& stack, bool keep, bool primitive,
                                         const Parsed* given, bool in_stud);

  std::filesystem::path root_;
  LdrawOptions options_;
  bool indexed_ = false;
  std::vector<Index> search_;                 // lower-case relative name → file, in search order
  std::vector<const Index*> part_dirs_;       // the parts/ folders among them
  std::vector<const Index*> primitive_dirs_;  // the p/ folders among them
  // Expansions by key; those made inside a stud primitive under a key of their own.
  std::unordered_map<std::string, std::shared_ptr<const Expanded>> expanded_;
  std::size_t cached_triangles_ = 0;
  // Expanded triangles per sub-file (past MAX_PART_TRIANGLES a file is never
  // counted to the end): a few bytes a file, so all are kept.
  std::unordered_map<std::string, std::uint64_t> counts_;
  // Files parsed while counting the part under way, for its expansion.
  std::unordered_map<std::string, std::shared_ptr<const Parsed>> parsed_;
};

// The enclosed volume in cubic millimetres: positive when the triangles wind
// counter-clockwise seen from outside, negative when they face inward.
double signed_volume(const TriangleList& triangles);

// True when every edge is shared by exactly two triangles (corners closer
// than 0.0001 mm count as one).
bool is_closed(const TriangleList& triangles);

// The triangles as a binary STL file (normals computed from the windings).
std::string binary_stl(const TriangleList& triangles, std::string_view header);

}  // namespace tessaloom::core
