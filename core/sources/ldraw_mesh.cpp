#include "core/sources/ldraw_mesh.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/text.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

// The library's search folders, in order. A reference names a file relative
// to one of them, so "48/1-4cyli.dat" finds p/48/ while "1-4cyli.dat" never
// does; parts/s/ also answers bare names, as the common LDraw tools do.
// `true` marks primitive folders, whose expansions are always kept.
struct SearchDir {
  std::vector<std::string_view> path;
  bool primitive;
  bool parts;
};
const SearchDir SEARCH_DIRS[] = {
    {{"parts"}, false, true},
    {{"parts", "s"}, false, false},
    {{"p"}, true, false},
    {{"models"}, false, false},
};
constexpr std::string_view UNOFFICIAL = "unofficial";

// A primitive of p/ is taken from here instead when high-resolution
// primitives are asked for and the library has it here.
constexpr std::string_view HIGH_RES_FOLDER = "48/";
// Distances from a stud's axis closer than this (LDU) are one radius: the
// primitives give four decimals, which a scale of 8 makes 0.0005 LDU apart.
constexpr double SAME_RADIUS_LDU = 0.01;
// Key suffix of an expansion made inside a stud primitive (no reference has
// a line break in its name).
constexpr std::string_view IN_STUD = "\n in a stud";

// Corners closer than this (mm) are one corner for the closed-mesh check.
constexpr double WELD_MM = 1e-4;
// A triangle whose doubled area (mm²) is below this has no area to print.
constexpr double MIN_DOUBLE_AREA = 1e-9;

// A reference as the index keys it: lower case, "/" between folders.
std::string reference_key(std::string_view reference) {
  std::string key = to_lower_ascii(reference);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

struct Token {
  std::string_view text;
  std::size_t begin;
};

// Splits at blanks; stops after `max` tokens.
std::size_t tokenize(std::string_view line, Token* out, std::size_t max) {
  std::size_t n = 0, i = 0;
  while (n < max) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    out[n++] = Token{line.substr(start, i - start), start};
  }
  return n;
}

bool to_number(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && std::isfinite(value);
}

bool to_vertices(const Token* tokens, std::size_t count, Vertex* out) {
  for (std::size_t v = 0; v < count; ++v) {
    double xyz[3];
    for (int k = 0; k < 3; ++k)
      if (!to_number(tokens[v * 3 + static_cast<std::size_t>(k)].text, xyz[k])) return false;
    out[v] = Vertex{xyz[0], xyz[1], xyz[2]};
  }
  return true;
}

Vertex sub(const Vertex& a, const Vertex& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vertex cross(const Vertex& a, const Vertex& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vertex& a, const Vertex& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Files of a folder tree (relative names in lower case) → their paths. The
// first of two names that differ only in case wins.
void index_folder(const fs::path& dir, std::unordered_map<std::string, fs::path>& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string rel = to_lower_ascii(path_to_utf8(it->path().lexically_relative(dir).generic_u8string()));
    out.try_emplace(std::move(rel), it->path());
  }
}

// The child of `dir` whose name matches `name` without regard to case.
std::optional<fs::path> child_nocase(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (to_lower_ascii(path_to_utf8(it->path().filename())) == name && it->is_directory(ec)) return it->path();
  }
  return std::nullopt;
}

// stud.dat, stud4a.dat, 48/stud2.dat, 8/stud.dat, stud-logo.dat…: the
// primitives that draw studs and underside tubes.
bool is_stud_name(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return key.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("stud");
}

// Moves a stud primitive's outer surface, in its own coordinates, `by` LDU
// away from its axis (Y). The outer radius is the largest at which the
// primitive has a wall around the axis facing away from it: a triangle whose
// corners are all that far from the axis, at more than one height, wound
// counter-clockwise seen from the outside (either way when the windings are
// not known). A primitive that leaves its outer wall to the part (stud4o.dat)
// has none and stays as it is. Every corner at that distance moves,
// those of the top face too; the inner walls, the heights and what stands off
// the circle (the flats of a truncated stud, fillets) stay. Where a moved
// edge is one the primitive shares with the part around it (the foot of a
// wall, standing in a ring of the part's top face), a strip joins the edge
// where it was to where it is, so that a closed part stays closed.
void grow_outer_radius(TriangleList& triangles, double by, bool windings_known) {
  auto radius = [](const Vertex& v) { return std::hypot(v.x, v.z); };
  double outer = 0.0;
  for (const Triangle& t : triangles) {
    const auto [lo, hi] = std::minmax({radius(t[0]), radius(t[1]), radius(t[2])});
    const auto [low, high] = std::minmax({t[0].y, t[1].y, t[2].y});
    if (hi - lo > SAME_RADIUS_LDU || high - low <= SAME_RADIUS_LDU) continue;
    const Vertex n = cross(sub(t[1], t[0]), sub(t[2], t[0]));
    const double away = n.x * (t[0].x + t[1].x + t[2].x) + n.z * (t[0].z + t[1].z + t[2].z);
    if (windings_known && away <= 0) continue;
    outer = std::max(outer, hi);
  }
  if (outer <= SAME_RADIUS_LDU) return;
  auto moved = [&](const Vertex& v) {
    const double r = radius(v);
    if (std::abs(r - outer) > SAME_RADIUS_LDU) return v;
    const double scale = (r + by) / r;
    return Vertex{v.x * scale, v.y, v.z * scale};
  };

  // The edges that one triangle alone has, in its direction. Corners are
  // told by their coordinates in steps of 0.0001 LDU (far-off ones of a
  // damaged file may share a step, which costs a strip at most).
  using Corner = std::array<std::int64_t, 3>;
  std::map<Corner, std::uint32_t> ids;
  auto id = [&](const Vertex& v) {
    auto step = [](double c) { return static_cast<std::int64_t>(std::llround(c * 1e4)); };
    return ids.try_emplace(Corner{step(v.x), step(v.y), step(v.z)}, static_cast<std::uint32_t>(ids.size()))
        .first->second;
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<Vertex, Vertex>> single;
  for (const Triangle& t : triangles) {
    for (std::size_t e = 0; e < 3; ++e) {
      const Vertex &a = t[e], &b = t[(e + 1) % 3];
      const std::uint32_t ia = id(a), ib = id(b);
      // An edge and its reverse pair up; a second one in the same direction
      // is a fold that no strip mends, and the first stays.
      if (ia != ib && single.erase({ib, ia}) == 0) single.try_emplace({ia, ib}, a, b);
    }
  }
  // The part went from b to a along the edge; the strip goes from a to b, then
  // back along the moved edge: a, b, b', a'.
  TriangleList strips;
  for (const auto& [ids_ab, edge] : single) {
    const auto& [a, b] = edge;
    const Vertex a2 = moved(a), b2 = moved(b);
    const bool a_moved = a2.x != a.x || a2.z != a.z, b_moved = b2.x != b.x || b2.z != b.z;
    if (b_moved) strips.push_back({a, b, b2});
    if (a_moved) strips.push_back({a, b2, a2});
  }
  for (Triangle& t : triangles)
    for (Vertex& v : t) v = moved(v);
  // A real stud has far fewer strips than triangles (a ring at a wall's
  // foot); the part's count allowed for as many, no more.
  if (strips.size() <= triangles.size()) triangles.insert(triangles.end(), strips.begin(), strips.end());
}

Error too_complex() {
  return Error("too complex: more than " + format_count(ldraw::MAX_PART_TRIANGLES) + " triangles");
}

// Adds `key` to the chain of files being expanded, refusing a cycle and an
// absurd depth (which would also exhaust the stack).
void enter(std::vector<std::string>& stack, const std::string& key) {
  if (std::find(stack.begin(), stack.end(), key) != stack.end())
    throw Error("LDraw reference cycle: " + key + " refers back to itself (through " + stack.back() + ")");
  if (stack.size() >= static_cast<std::size_t>(ldraw::MAX_DEPTH))
    throw Error("LDraw references nested more than " + std::to_string(ldraw::MAX_DEPTH) + " deep at " + key);
  stack.push_back(key);
}

// Refuses a part larger than any printer (a reference scaled by 1e30, say),
// before its coordinates reach a float in the STL. The part's origin counts
// as one of its corners, so that a part moved far off it is refused as well.
void check_size(const TriangleList& triangles) {
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  bool finite = true;
  for (const Triangle& t : triangles) {
    for (const Vertex& v : t) {
      const double c[3] = {v.x, v.y, v.z};
      for (int k = 0; k < 3; ++k) {
        finite = finite && std::isfinite(c[k]);
        lo[k] = std::min(lo[k], c[k]);
        hi[k] = std::max(hi[k], c[k]);
      }
    }
  }
  double across = 0.0;
  for (int k = 0; k < 3; ++k) across = std::max(across, hi[k] - lo[k]);
  if (!finite) across = std::numeric_limits<double>::infinity();
  if (across <= ldraw::MAX_PART_SIZE_MM) return;
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", across);
  throw Error(std::string("damaged: ") + text + " mm across");
}

}  // namespace

struct LdrawMesher::Parsed {
  struct Ref {
    std::string key;
    double m[12];  // x y z a b c d e f g h i as the line gives them
    bool invert;
  };
  bool certified = false;
  TriangleList triangles;  // in the file's own coordinates, CCW when certified
  std::vector<Ref> refs;
  std::string ldraw_org;
};

struct LdrawMesher::Expanded {
  TriangleList triangles;
  std::set<std::string> uncertified;
  std::set<std::string> missing;
};

std::string describe(const LdrawOptions& options) {
  char allowance[32];
  std::snprintf(allowance, sizeof allowance, "%+.3f", options.stud_allowance_mm + 0.0);
  return std::string(options.high_res_primitives ? "48-sided primitives" : "standard primitives") +
         ", stud allowance " + allowance + " mm";
}

LdrawMesher::LdrawMesher(fs::path root, LdrawOptions options) : root_(std::move(root)), options_(options) {
  double& allowance = options_.stud_allowance_mm;
  if (!(std::abs(allowance) <= ldraw::MAX_STUD_ALLOWANCE_MM)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", allowance);
    throw Error(std::string("The stud allowance must be from -0.20 to +0.20 mm, not ") + text + ".");
  }
  // Whole micrometres, and no -0: the allowance is part of the cache keys.
  allowance = std::round(allowance * 1000.0) / 1000.0 + 0.0;
}
LdrawMesher::~LdrawMesher() = default;

void LdrawMesher::build_index() {
  if (indexed_) return;
  indexed_ = true;
  search_.clear();
  part_dirs_.clear();
  primitive_dirs_.clear();
  std::vector<fs::path> bases{root_};
  if (auto unofficial = child_nocase(root_, UNOFFICIAL)) bases.push_back(*unofficial);
  // Two passes so that pointers into search_ stay valid.
  std::vector<std::pair<const SearchDir*, fs::path>> found;
  for (const auto& base : bases) {
    for (const auto& dir : SEARCH_DIRS) {
      std::optional<fs::path> at = base;
      for (auto step : dir.path) {
        at = child_nocase(*at, step);
        if (!at) break;
      }
      if (at) found.emplace_back(&dir, *at);
    }
  }
  search_.resize(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    index_folder(found[i].second, search_[i]);
    if (found[i].first->parts) part_dirs_.push_back(&search_[i]);
    if (found[i].first->primitive) primitive_dirs_.push_back(&search_[i]);
  }
}

std::optional<fs::path> LdrawMesher::find_part(std::string_view part_num) {
  if (part_num.empty() || part_num.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return std::nullopt;
  build_index();
  const std::string key = to_lower_ascii(part_num) + ".dat";
  for (const Index* dir : part_dirs_)
    if (auto it = dir->find(key); it != dir->end()) return it->second;
  return std::nullopt;
}

std::optional<fs::path> LdrawMesher::find_subfile(std::string_view reference) {
  auto target = resolve(reference_key(reference));
  if (!target) return std::nullopt;
  return target->file;
}

std::optional<LdrawMesher::Target> LdrawMesher::resolve(const std::string& key) {
  build_index();
  for (const Index& dir : search_) {
    auto it = dir.find(key);
    if (it == dir.end()) continue;
    const bool primitive =
        std::find(primitive_dirs_.begin(), primitive_dirs_.end(), &dir) != primitive_dirs_.end();
    if (primitive && options_.high_res_primitives) {
      std::string fine = std::string(HIGH_RES_FOLDER) + key;
      for (const Index* p : primitive_dirs_)
        if (auto f = p->find(fine); f != p->end()) return Target{std::move(fine), f->second, true};
    }
    return Target{key, it->second, primitive};
  }
  return std::nullopt;
}

std::size_t LdrawMesher::cached_files() const {
  return expanded_.size();
}

std::shared_ptr<const LdrawMesher::Parsed> LdrawMesher::parse(const fs::path& file) {
  auto out = std::make_shared<Parsed>();
  const std::string text = read_file(file);
  std::string_view rest(text);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);

  bool ccw = true;
  bool invert_next = false;
  Token t[16];
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const std::size_t n = tokenize(line, t, 15);
    if (n == 0) continue;
    const std::string_view type = t[0].text;
    if (type == "0") {
      if (n >= 2 && t[1].text == "BFC") {
        bool certify = false, nocertify = false, cw = false, ccw_word = false, invert = false;
        for (std::size_t i = 2; i < n; ++i) {
          const std::string_view w = t[i].text;
          certify |= w == "CERTIFY";
          nocertify |= w == "NOCERTIFY";
          cw |= w == "CW";
          ccw_word |= w == "CCW";
          invert |= w == "INVERTNEXT";
        }
        if (nocertify) {
          out->certified = false;
        } else if (certify) {
          out->certified = true;
          ccw = !cw;
        } else if (out->certified) {
          // Outside a certified file the statements mean nothing.
          if (cw) ccw = false;
          if (ccw_word) ccw = true;
          if (invert) invert_next = true;
        }
      } else if (n >= 2 && t[1].text == "!LDRAW_ORG" && out->ldraw_org.empty()) {
        std::string_view org = line.substr(t[0].begin);
        while (!org.empty() && is_blank(org.back())) org.remove_suffix(1);
        out->ldraw_org = std::string(org);
      }
      continue;
    }
    if (type == "1") {
      Parsed::Ref ref{};
      bool ok = n == 15;
      for (std::size_t i = 0; ok && i < 12; ++i) ok = to_number(t[2 + i].text, ref.m[i]);
      if (ok) {
        // The name is the rest of the line: sub-files may have blanks in it.
        std::string_view name = line.substr(t[14].begin);
        while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
        ref.key = reference_key(name);
        ref.invert = invert_next;
        out->refs.push_back(std::move(ref));
      }
      invert_next = false;
      continue;
    }
    invert_next = false;
    if (type == "3" && n >= 11) {
      Vertex v[3];
      if (!to_vertices(t + 2, 3, v)) continue;
      if (out->certified && !ccw) std::swap(v[1], v[2]);
      out->triangles.push_back({v[0], v[1], v[2]});
    } else if (type == "4" && n >= 14) {
      Vertex v[4];
      if (!to_vertices(t + 2, 4, v)) continue;
      if (out->certified && !ccw) {
        std::swap(v[1], v[3]);
      }
      out->triangles.push_back({v[0], v[1], v[2]});
      out->triangles.push_back({v[0], v[2], v[3]});
    }
    // Types 2 and 5 are lines, which a printed part does not have.
  }
  return out;
}

std::shared_ptr<const LdrawMesher::Expanded> LdrawMesher::expand(const std::string& key, const fs::path& file,
                                                                 std::vector<std::string>& stack, bool keep,
                                                                 bool primitive, const Parsed* given,
                                                                 bool in_stud) {
  // A stud primitive grows as a whole, once: stud19.dat, say, holds a
  // stud.dat, which stays as it is inside it.
  const bool grow = !in_stud && options_.stud_allowance_mm != 0.0 && primitive && is_stud_name(key);
  const std::string cache_key = in_stud ? key + std::string(IN_STUD) : key;
  if (keep) {
    if (auto it = expanded_.find(cache_key); it != expanded_.end()) return it->second;
  }
  enter(stack, key);

  std::shared_ptr<const Parsed> owned;
  if (!given) owned = parse_once(key, file);
  const Parsed* parsed = given ? given : owned.get();
  auto out = std::make_shared<Expanded>();
  std::vector<std::optional<Target>> targets;
  targets.reserve(parsed->refs.size());
  for (const auto& ref : parsed->refs) targets.push_back(resolve(ref.key));
  // Room for everything at once (the counts are known): growing by each
  // reference in turn would copy the triangles again for every one.
  std::size_t total = parsed->triangles.size();
  for (const auto& target : targets)
    if (target)
      if (auto it = counts_.find(target->key); it != counts_.end()) total += it->second;
  out->triangles.reserve(total);
  out->triangles.insert(out->triangles.end(), parsed->triangles.begin(), parsed->triangles.end());
  for (std::size_t i = 0; i < parsed->refs.size(); ++i) {
    const auto& ref = parsed->refs[i];
    const auto& target = targets[i];
    if (!target) {
      out->missing.insert(ref.key);
      continue;
    }
    auto child = expand(target->key, target->file, stack, true, target->primitive, nullptr, in_stud || grow);
    const double* m = ref.m;
    const double det = m[3] * (m[7] * m[11] - m[8] * m[10]) - m[4] * (m[6] * m[11] - m[8] * m[9]) +
                       m[5] * (m[6] * m[10] - m[7] * m[9]);
    // A mirroring matrix turns the child's windings over, and INVERTNEXT
    // asks for the same; both together cancel.
    const bool flip = ref.invert != (det < 0);
    for (const Triangle& tri : child->triangles) {
      Triangle moved;
      for (int k = 0; k < 3; ++k) {
        const Vertex& v = tri[static_cast<std::size_t>(k)];
        moved[static_cast<std::size_t>(k)] =
            Vertex{m[0] + m[3] * v.x + m[4] * v.y + m[5] * v.z, m[1] + m[6] * v.x + m[7] * v.y + m[8] * v.z,
                   m[2] + m[9] * v.x + m[10] * v.y + m[11] * v.z};
      }
      if (flip) std::swap(moved[1], moved[2]);
      out->triangles.push_back(moved);
    }
    out->uncertified.insert(child->uncertified.begin(), child->uncertified.end());
    out->missing.insert(child->missing.begin(), child->missing.end());
  }
  if (!parsed->certified) out->uncertified.insert(key);
  stack.pop_back();
  // Before the reference's matrix: about the primitive's own axis.
  if (grow)
    grow_outer_radius(out->triangles, options_.stud_allowance_mm / ldraw::LDU_MM, out->uncertified.empty());

  if (keep && (primitive || cached_triangles_ + out->triangles.size() <= ldraw::CACHE_TRIANGLES)) {
    if (!primitive) cached_triangles_ += out->triangles.size();
    expanded_.emplace(cache_key, out);
  }
  return out;
}

std::shared_ptr<const LdrawMesher::Parsed> LdrawMesher::parse_once(const std::string& key,
                                                                   const fs::path& file) {
  if (auto it = parsed_.find(key); it != parsed_.end()) return it->second;
  auto parsed = parse(file);
  parsed_.emplace(key, parsed);
  return parsed;
}

std::uint64_t LdrawMesher::count(const std::string& key, const Parsed& parsed,
                                 std::vector<std::string>& stack) {
  enter(stack, key);
  // Every term is at most the limit, so the sum cannot wrap around.
  std::uint64_t total = parsed.triangles.size();
  if (total > ldraw::MAX_PART_TRIANGLES) throw too_complex();
  for (const auto& ref : parsed.refs) {
    auto target = resolve(ref.key);
    if (!target) continue;  // reported as missing by the expansion
    auto known = counts_.find(target->key);
    if (known == counts_.end()) {
      std::uint64_t n = count(target->key, *parse_once(target->key, target->file), stack);
      // A grown stud primitive may add as many triangles again as strips.
      if (options_.stud_allowance_mm != 0.0 && target->primitive && is_stud_name(target->key)) n *= 2;
      known = counts_.emplace(target->key, n).first;
    }
    total += known->second;
    if (total > ldraw::MAX_PART_TRIANGLES) throw too_complex();
  }
  stack.pop_back();
  return total;
}

LdrawMesh LdrawMesher::mesh_file(const fs::path& part_file) {
  build_index();
  // The files parsed for counting serve the expansion, and only this part's.
  struct Forget {
    std::unordered_map<std::string, std::shared_ptr<const Parsed>>& parsed;
    ~Forget() { parsed.clear(); }
  } forget{parsed_};
  const std::string key = to_lower_ascii(path_to_utf8(part_file.filename()));
  const auto root = parse(part_file);
  std::vector<std::string> stack;
  count(key, *root, stack);
  stack.clear();
  // The part itself is not kept: each part is converted once, and parts are
  // what makes the cache large.
  auto expanded = expand(key, part_file, stack, false, false, root.get(), false);

  LdrawMesh mesh;
  mesh.ldraw_org = root->ldraw_org;
  mesh.uncertified_files.assign(expanded->uncertified.begin(), expanded->uncertified.end());
  mesh.missing_files.assign(expanded->missing.begin(), expanded->missing.end());
  mesh.triangles.reserve(expanded->triangles.size());
  double min_z = std::numeric_limits<double>::infinity();
  for (const Triangle& tri : expanded->triangles) {
    Triangle out;
    for (std::size_t k = 0; k < 3; ++k) {
      // -Y is up in LDraw; (x, z, -y) is a proper rotation, so windings keep
      // their sense.
      const Vertex& v = tri[k];
      out[k] = Vertex{v.x * ldraw::LDU_MM, v.z * ldraw::LDU_MM, -v.y * ldraw::LDU_MM};
    }
    const Vertex n = cross(sub(out[1], out[0]), sub(out[2], out[0]));
    if (std::sqrt(dot(n, n)) < MIN_DOUBLE_AREA) continue;
    for (const Vertex& v : out) min_z = std::min(min_z, v.z);
    mesh.triangles.push_back(out);
  }
  if (mesh.triangles.empty()) throw Error("The LDraw file " + path_to_utf8(part_file) + " has no surfaces");
  check_size(mesh.triangles);
  for (Triangle& tri : mesh.triangles)
    for (Vertex& v : tri) v.z -= min_z;
  return mesh;
}

double signed_volume(const TriangleList& triangles) {
  double six_v = 0.0;
  for (const Triangle& t : triangles) six_v += dot(t[0], cross(t[1], t[2]));
  return six_v / 6.0;
}

bool is_closed(const TriangleList& triangles) {
  // A corner's key is its coordinates rounded to WELD_MM steps, kept as
  // doubles: a far-off corner (a damaged part can put one 10^300 mm out) would
  // not fit a 64-bit integer step count, and the hash mixes the keys' bits in
  // unsigned arithmetic, which wraps instead of overflowing.
  struct Key {
    std::uint64_t x, y, z;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>()(k.x * 73856093u ^ k.y * 19349663u ^ k.z * 83492791u);
    }
  };
  // One bit pattern per step: -0 is 0 and every NaN is the same NaN.
  auto step = [](double v) {
    const double q = std::round(v / WELD_MM) + 0.0;
    return std::bit_cast<std::uint64_t>(std::isnan(q) ? std::numeric_limits<double>::quiet_NaN() : q);
  };
  std::unordered_map<Key, std::uint32_t, KeyHash> ids;
  auto id = [&](const Vertex& v) {
    Key k{step(v.x), step(v.y), step(v.z)};
    return ids.try_emplace(k, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  std::unordered_map<std::uint64_t, int> edges;
  for (const Triangle& t : triangles) {
    const std::uint32_t c[3] = {id(t[0]), id(t[1]), id(t[2])};
    for (int e = 0; e < 3; ++e) {
      std::uint32_t a = c[e], b = c[(e + 1) % 3];
      if (a > b) std::swap(a, b);
      ++edges[(static_cast<std::uint64_t>(a) << 32) | b];
    }
  }
  if (edges.empty()) return false;
  return std::all_of(edges.begin(), edges.end(), [](const auto& e) { return e.second == 2; });
}

std::string binary_stl(const TriangleList& triangles, std::string_view header) {
  static_assert(std::endian::native == std::endian::little, "binary STL is little-endian");
  std::string out(80, '\0');
  std::memcpy(out.data(), header.data(), std::min<std::size_t>(header.size(), 80));
  const auto count = static_cast<std::uint32_t>(triangles.size());
  out.append(reinterpret_cast<const char*>(&count), 4);
  out.reserve(out.size() + triangles.size() * 50);
  for (const Triangle& t : triangles) {
    Vertex n = cross(sub(t[1], t[0]), sub(t[2], t[0]));
    const double len = std::sqrt(dot(n, n));
    if (len > 0) n = {n.x / len, n.y / len, n.z / len};
    float f[12] = {static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(n.z)};
    for (std::size_t k = 0; k < 3; ++k) {
      f[3 + k * 3] = static_cast<float>(t[k].x);
      f[4 + k * 3] = static_cast<float>(t[k].y);
      f[5 + k * 3] = static_cast<float>(t[k].z);
    }
    out.append(reinterpret_cast<const char*>(f), sizeof f);
    out.append(2, '\0');
  }
  return out;
}

}  // namespace tessaloom::core
