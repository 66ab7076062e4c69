#include "core/sources/mesh_repair.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaloom::core {

namespace {

using Index = std::uint32_t;
using Face = std::array<Index, 3>;
constexpr Index NONE = std::numeric_limits<Index>::max();
// Coordinates beyond this (mm) are damage, not geometry; their faces go.
constexpr double FAR_MM = 1e9;

Vertex sub(const Vertex& a, const Vertex& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vertex add(const Vertex& a, const Vertex& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vertex mul(const Vertex& a, double s) {
  return {a.x * s, a.y * s, a.z * s};
}
Vertex cross(const Vertex& a, const Vertex& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vertex& a, const Vertex& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
double norm(const Vertex& a) {
  return std::sqrt(dot(a, a));
}
double dist2(const Vertex& a, const Vertex& b) {
  const Vertex d = sub(a, b);
  return dot(d, d);
}
double segment_dist2(const Vertex& p, const Vertex& a, const Vertex& b) {
  const Vertex d = sub(b, a);
  const double len2 = dot(d, d);
  const double t = len2 > 0 ? std::clamp(dot(sub(p, a), d) / len2, 0.0, 1.0) : 0.0;
  return dist2(p, add(a, mul(d, t)));
}
Vertex unit(const Vertex& a) {
  const double n = norm(a);
  return n > 0 ? mul(a, 1.0 / n) : Vertex{};
}
// A unit vector at right angles to the unit vector `n`.
Vertex perpendicular(const Vertex& n) {
  const Vertex axis =
      std::abs(n.x) < 0.6 ? Vertex{1, 0, 0} : (std::abs(n.y) < 0.6 ? Vertex{0, 1, 0} : Vertex{0, 0, 1});
  return unit(cross(n, axis));
}

Index start_of(const Face& f, int k) {
  return f[static_cast<std::size_t>(k)];
}
Index end_of(const Face& f, int k) {
  return f[static_cast<std::size_t>((k + 1) % 3)];
}

struct Key3 {
  std::int64_t x, y, z;
  bool operator==(const Key3&) const = default;
};
struct Key3Hash {
  std::size_t operator()(const Key3& k) const {
    std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(k.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

Key3 bits_of(const Vertex& v) {
  return {std::bit_cast<std::int64_t>(v.x + 0.0), std::bit_cast<std::int64_t>(v.y + 0.0),
          std::bit_cast<std::int64_t>(v.z + 0.0)};
}

bool usable(const Vertex& v) {
  return std::abs(v.x) < FAR_MM && std::abs(v.y) < FAR_MM && std::abs(v.z) < FAR_MM;  // false for NaN too
}

// Points in cubic cells of one size, for finding the points near a place.
class PointGrid {
 public:
  explicit PointGrid(double cell) : cell_(cell) {}

  Key3 key(const Vertex& p) const { return {step(p.x), step(p.y), step(p.z)}; }

  void insert(const Vertex& p, Index id) {
    if (next_.size() <= id) next_.resize(id + 1, NONE);
    auto [it, fresh] = heads_.try_emplace(key(p), id);
    if (!fresh) {
      next_[id] = it->second;
      it->second = id;
    }
  }

  // Calls `f` for every point in the cells that a ball of radius `r` around
  // `p` touches.
  template <class F>
  void within(const Vertex& p, double r, F&& f) const {
    const std::int64_t x0 = step(p.x - r), x1 = step(p.x + r), y0 = step(p.y - r), y1 = step(p.y + r),
                       z0 = step(p.z - r), z1 = step(p.z + r);
    for (std::int64_t x = x0; x <= x1; ++x)
      for (std::int64_t y = y0; y <= y1; ++y)
        for (std::int64_t z = z0; z <= z1; ++z) {
          auto it = heads_.find(Key3{x, y, z});
          if (it == heads_.end()) continue;
          for (Index i = it->second; i != NONE; i = next_[i]) f(i);
        }
  }

  // Calls `f` for every point in the cell `k` and the 26 around it.
  template <class F>
  void near(const Key3& k, F&& f) const {
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          auto it = heads_.find(Key3{k.x + dx, k.y + dy, k.z + dz});
          if (it == heads_.end()) continue;
          for (Index i = it->second; i != NONE; i = next_[i]) f(i);
        }
  }

 private:
  std::int64_t step(double c) const { return static_cast<std::int64_t>(std::floor(c / cell_)); }

  double cell_;
  std::unordered_map<Key3, Index, Key3Hash> heads_;
  std::vector<Index> next_;
};

struct Mesh {
  std::vector<Vertex> points;
  std::vector<Face> faces;
};

// Corners within `tol` of an earlier corner become that corner. Faces with a
// corner that is no number (or absurdly far) come out with a NONE corner.
Mesh weld(const TriangleList& soup, double tol, std::size_t& merged) {
  Mesh m;
  m.faces.reserve(soup.size());
  std::unordered_map<Key3, Index, Key3Hash> exact;
  exact.reserve(soup.size());
  // Cells four times the tolerance: a corner's ball mostly lies in one or
  // two of them along each axis.
  PointGrid grid(4 * tol);
  const double tol2 = tol * tol;
  for (const Triangle& t : soup) {
    Face f{NONE, NONE, NONE};
    for (std::size_t k = 0; k < 3; ++k) {
      const Vertex& v = t[k];
      if (!usable(v)) continue;
      auto [it, fresh] = exact.try_emplace(bits_of(v), NONE);
      if (fresh) {
        Index best = NONE;
        double best_d2 = tol2;
        grid.within(v, tol, [&](Index i) {
          const double d2 = dist2(m.points[i], v);
          if (d2 <= best_d2) {
            best_d2 = d2;
            best = i;
          }
        });
        if (best != NONE) {
          ++merged;
        } else {
          best = static_cast<Index>(m.points.size());
          m.points.push_back(v);
          grid.insert(v, best);
        }
        it->second = best;
      }
      f[k] = it->second;
    }
    m.faces.push_back(f);
  }
  return m;
}

// True for a face with two corners in one, a corner no number, or a corner
// within `tol` of the line through the other two: no area to print, and such
// a sliver's neighbours meet again when its long edge is split at its corner.
bool degenerate(const Mesh& m, const Face& f, double tol) {
  if (f[0] == NONE || f[1] == NONE || f[2] == NONE) return true;
  if (f[0] == f[1] || f[1] == f[2] || f[2] == f[0]) return true;
  const Vertex& a = m.points[f[0]];
  const Vertex& b = m.points[f[1]];
  const Vertex& c = m.points[f[2]];
  const double longest2 = std::max({dist2(a, b), dist2(b, c), dist2(c, a)});
  const double twice_area = norm(cross(sub(b, a), sub(c, a)));
  return twice_area < tol * std::sqrt(longest2);
}

// One face's use of one edge: edge k of a face runs from corner k to corner
// k + 1. `key` names the edge without its direction.
struct EdgeUse {
  std::uint64_t key;
  Index face;
  int k;
};

std::uint64_t edge_key(Index a, Index b) {
  if (a > b) std::swap(a, b);
  return (static_cast<std::uint64_t>(a) << 32) | b;
}

// Every edge use, those of one edge next to each other.
std::vector<EdgeUse> edge_uses(const std::vector<Face>& faces) {
  // A counting sort by the edge's lower corner, then each corner's few edges
  // by their other corner (insertion sort keeps them in face order).
  Index corners = 0;
  for (const Face& f : faces) corners = std::max({corners, f[0] + 1, f[1] + 1, f[2] + 1});
  std::vector<Index> begin(static_cast<std::size_t>(corners) + 1, 0);
  for (const Face& f : faces)
    for (int k = 0; k < 3; ++k) ++begin[std::min(start_of(f, k), end_of(f, k)) + 1];
  for (std::size_t v = 1; v < begin.size(); ++v) begin[v] += begin[v - 1];
  std::vector<EdgeUse> uses(faces.size() * 3);
  std::vector<Index> fill(begin.begin(), begin.end() - 1);
  for (Index f = 0; f < faces.size(); ++f)
    for (int k = 0; k < 3; ++k) {
      const Index a = start_of(faces[f], k), b = end_of(faces[f], k);
      uses[fill[std::min(a, b)]++] = {edge_key(a, b), f, k};
    }
  for (std::size_t v = 0; v + 1 < begin.size(); ++v)
    for (std::size_t i = begin[v] + 1; i < begin[v + 1]; ++i)
      for (std::size_t j = i; j > begin[v] && uses[j].key < uses[j - 1].key; --j)
        std::swap(uses[j], uses[j - 1]);
  return uses;
}

// Calls `f(begin, end)` for each run of uses of one edge.
template <class F>
void for_each_edge(const std::vector<EdgeUse>& uses, F&& f) {
  for (std::size_t i = 0; i < uses.size();) {
    std::size_t j = i + 1;
    while (j < uses.size() && uses[j].key == uses[i].key) ++j;
    f(i, j);
    i = j;
  }
}

// Faces on the same three corners. A face and one wound the other way cancel:
// their edges stay balanced, and two solids that meet at a face both draw
// become one. Of the faces left on the same corners, all wound alike, one is
// kept when `keep_one`, else all. Returns the faces removed.
std::size_t drop_duplicates(std::vector<Face>& faces, bool keep_one) {
  struct Entry {
    std::array<Index, 3> key;
    bool turned;  // wound against the key's order
    Index face;
  };
  std::vector<Entry> entries;
  entries.reserve(faces.size());
  for (Index f = 0; f < faces.size(); ++f) {
    Face r = faces[f];
    std::rotate(r.begin(), std::min_element(r.begin(), r.end()), r.end());
    entries.push_back({{r[0], std::min(r[1], r[2]), std::max(r[1], r[2])}, r[1] > r[2], f});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.face < b.face; });
  std::vector<char> drop(faces.size(), 0);
  std::size_t removed = 0;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    while (j < entries.size() && entries[j].key == entries[i].key) ++j;
    if (j - i > 1) {
      std::vector<Index> ways[2];
      for (std::size_t x = i; x < j; ++x) ways[entries[x].turned].push_back(entries[x].face);
      const std::size_t cancel = std::min(ways[0].size(), ways[1].size());
      for (auto& w : ways) {
        // The first faces of the larger side stay.
        std::size_t stay = w.size() - cancel;
        if (keep_one) stay = std::min<std::size_t>(stay, 1);
        for (std::size_t x = stay; x < w.size(); ++x) drop[w[x]] = 1;
        removed += w.size() - stay;
      }
    }
    i = j;
  }
  if (removed) {
    std::size_t out = 0;
    for (std::size_t f = 0; f < faces.size(); ++f)
      if (!drop[f]) faces[out++] = faces[f];
    faces.resize(out);
  }
  return removed;
}

// Splits face (a, b, c) at the corners given for its edges (each list in order
// from the edge's start): a fan from the opposite corner for one edge, then
// the same for the pieces that hold the other edges.
void split_face(Index a, Index b, Index c, const std::vector<Index>& ab, const std::vector<Index>& bc,
                const std::vector<Index>& ca, std::vector<Face>& out) {
  static const std::vector<Index> none;
  if (ab.empty() && bc.empty() && ca.empty()) {
    out.push_back({a, b, c});
    return;
  }
  if (ab.empty()) {
    if (!bc.empty()) return split_face(b, c, a, bc, ca, none, out);
    return split_face(c, a, b, ca, none, none, out);
  }
  // a, ab..., b seen from c.
  split_face(a, ab.front(), c, none, none, ca, out);
  for (std::size_t i = 0; i + 1 < ab.size(); ++i) out.push_back({ab[i], ab[i + 1], c});
  split_face(ab.back(), b, c, none, bc, none, out);
}

// The cap of least area over a loop that is not flat (dynamic programming
// over its runs of corners, as in Liepa's hole filling): it follows the
// loop's bends instead of flattening them. A triangle lower than
// `min_height` is taken only where nothing else closes the loop. Loops of
// more than MAX_CORNERS corners are left to the caller (the cost grows with
// the cube of the corners).
constexpr std::size_t MAX_CORNERS = 240;

bool least_area_cap(const Mesh& m, const std::vector<Index>& ring, double min_height,
                    std::vector<Face>& out) {
  const std::size_t n = ring.size();
  if (n < 3 || n > MAX_CORNERS) return false;
  double size = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    size += std::sqrt(dist2(m.points[ring[i]], m.points[ring[(i + 1) % n]]));
  const double flat_penalty = 1e3 * size * size;
  auto cost = [&](std::size_t i, std::size_t k, std::size_t j) {
    const Vertex &a = m.points[ring[i]], &b = m.points[ring[k]], &c = m.points[ring[j]];
    const double twice_area = norm(cross(sub(b, a), sub(c, a)));
    const double longest = std::sqrt(std::max({dist2(a, b), dist2(b, c), dist2(c, a)}));
    // Thinner is worse: a triangle on a line is the last resort.
    const double height = longest > 0 ? twice_area / longest : 0.0;
    if (height < 1e-3 * min_height) return twice_area / 2 + 100 * flat_penalty;
    return twice_area / 2 + (height < min_height ? flat_penalty * (2 - height / min_height) : 0.0);
  };
  std::vector<double> best(n * n, 0.0);
  std::vector<std::uint16_t> split(n * n, 0);
  for (std::size_t len = 2; len < n; ++len) {
    for (std::size_t i = 0; i + len < n; ++i) {
      const std::size_t j = i + len;
      double b = std::numeric_limits<double>::infinity();
      std::size_t at = i + 1;
      for (std::size_t k = i + 1; k < j; ++k) {
        const double c = best[i * n + k] + best[k * n + j] + cost(i, k, j);
        if (c < b) {
          b = c;
          at = k;
        }
      }
      best[i * n + j] = b;
      split[i * n + j] = static_cast<std::uint16_t>(at);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n - 1}};
  while (!stack.empty()) {
    const auto [i, j] = stack.back();
    stack.pop_back();
    if (j - i < 2) continue;
    const std::size_t k = split[i * n + j];
    out.push_back({ring[i], ring[k], ring[j]});
    stack.emplace_back(i, k);
    stack.emplace_back(k, j);
  }
  return true;
}

// Open corners (on an edge of one face) within `radius` of another open
// corner become that corner: two surfaces that end at one seam but were drawn
// a few micrometres apart. Corners inside closed surfaces keep the finer
// tolerance of the first weld, so fine detail (printed patterns) stays.
// Returns the corners moved.
std::size_t weld_open_corners(Mesh& m, double radius) {
  const auto uses = edge_uses(m.faces);
  std::vector<char> open(m.points.size(), 0);
  for_each_edge(uses, [&](std::size_t i, std::size_t j) {
    if ((j - i) % 2 == 0) return;
    open[uses[i].key >> 32] = open[uses[i].key & 0xffffffffu] = 1;
  });
  PointGrid grid(4 * radius);
  std::vector<Index> to(m.points.size());
  std::iota(to.begin(), to.end(), Index{0});
  std::size_t moved = 0;
  for (Index v = 0; v < m.points.size(); ++v) {
    if (!open[v]) continue;
    Index best = NONE;
    double best_d2 = radius * radius;
    grid.within(m.points[v], radius, [&](Index r) {
      const double d2 = dist2(m.points[r], m.points[v]);
      if (d2 <= best_d2) {
        best_d2 = d2;
        best = r;
      }
    });
    if (best == NONE) {
      grid.insert(m.points[v], v);
    } else {
      to[v] = best;
      ++moved;
    }
  }
  if (moved)
    for (Face& f : m.faces)
      for (Index& v : f) v = to[v];
  return moved;
}

// The edges that an odd number of faces use: the runs of their uses, which
// corners lie on them, and their length all together.
struct OpenEdges {
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // runs of uses
  std::vector<char> on_border;
  double length = 0.0;
};

OpenEdges find_open_edges(const Mesh& m, const std::vector<EdgeUse>& uses) {
  OpenEdges open;
  open.on_border.assign(m.points.size(), 0);
  for_each_edge(uses, [&](std::size_t i, std::size_t j) {
    if ((j - i) % 2 == 0) return;
    const auto lo = static_cast<Index>(uses[i].key >> 32);
    const auto hi = static_cast<Index>(uses[i].key & 0xffffffffu);
    open.on_border[lo] = open.on_border[hi] = 1;
    open.length += std::sqrt(dist2(m.points[lo], m.points[hi]));
    open.runs.emplace_back(i, j);
  });
  return open;
}

// Per face, per edge: the corners to insert, in the edge's direction.
using FaceSplits = std::unordered_map<Index, std::array<std::vector<Index>, 3>>;

// Finds the open corners within `tol` of each open edge (but not within
// `margin` of its ends) and notes them for every face that uses the edge.
// Returns the corners found.
std::size_t find_t_junctions(const Mesh& m, const std::vector<EdgeUse>& uses, const OpenEdges& open,
                             double tol, double margin, FaceSplits& splits) {
  const double tol2 = tol * tol, margin2 = margin * margin;
  const double cell = std::max(4 * tol, open.length / static_cast<double>(open.runs.size()));
  PointGrid grid(cell);
  std::vector<Index> border;
  for (Index v = 0; v < m.points.size(); ++v) {
    if (!open.on_border[v]) continue;
    grid.insert(m.points[v], v);
    border.push_back(v);
  }
  std::size_t total = 0;
  std::vector<std::size_t> seen(m.points.size(), std::numeric_limits<std::size_t>::max());
  std::vector<std::pair<double, Index>> found;
  for (std::size_t e = 0; e < open.runs.size(); ++e) {
    const auto [i, j] = open.runs[e];
    const auto a = static_cast<Index>(uses[i].key >> 32);
    const auto b = static_cast<Index>(uses[i].key & 0xffffffffu);
    const Vertex A = m.points[a], B = m.points[b], D = sub(B, A);
    const double len2 = dot(D, D);
    found.clear();
    auto test = [&](Index v) {
      if (seen[v] == e) return;
      seen[v] = e;
      if (v == a || v == b) return;
      const Vertex& P = m.points[v];
      const double t = dot(sub(P, A), D) / len2;
      if (!(t > 0.0 && t < 1.0)) return;
      if (dist2(P, add(A, mul(D, t))) > tol2) return;
      if (dist2(P, A) <= margin2 || dist2(P, B) <= margin2) return;
      found.emplace_back(t, v);
    };
    const double steps = std::ceil(std::sqrt(len2) / cell);
    if (steps > 4096) {
      for (Index v : border) test(v);
    } else {
      for (int s = 0; s <= static_cast<int>(steps); ++s) grid.near(grid.key(add(A, mul(D, s / steps))), test);
    }
    if (found.empty()) continue;
    std::sort(found.begin(), found.end());
    for (std::size_t x = i; x < j; ++x) {
      auto& at = splits[uses[x].face][static_cast<std::size_t>(uses[x].k)];
      for (const auto& f : found) at.push_back(f.second);
      if (start_of(m.faces[uses[x].face], uses[x].k) != a) std::reverse(at.begin(), at.end());
    }
    total += found.size();
  }
  return total;
}

// A corner of the face itself is never inserted, and a corner close to two
// of its edges (near the corner between them) goes into the nearer.
void settle_split_corners(const Mesh& m, const Face& f, std::array<std::vector<Index>, 3>& at) {
  for (std::size_t k = 0; k < 3; ++k)
    std::erase_if(at[k], [&](Index v) { return v == f[0] || v == f[1] || v == f[2]; });
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t l = (k + 1) % 3;
    for (Index v : std::vector<Index>(at[k])) {
      if (std::find(at[l].begin(), at[l].end(), v) == at[l].end()) continue;
      const Vertex& P = m.points[v];
      const bool nearer_k = segment_dist2(P, m.points[f[k]], m.points[f[l]]) <=
                            segment_dist2(P, m.points[f[l]], m.points[f[(k + 2) % 3]]);
      std::erase(at[nearer_k ? l : k], v);
    }
  }
}

// The face's corners with the corners to insert between them.
std::vector<Index> split_ring(const Face& f, const std::array<std::vector<Index>, 3>& at) {
  std::vector<Index> ring;
  for (std::size_t k = 0; k < 3; ++k) {
    ring.push_back(f[k]);
    ring.insert(ring.end(), at[k].begin(), at[k].end());
  }
  return ring;
}

// Cuts face `f` at the corners `at` of its edges into `pieces` (cleared first).
void cut_face(const Mesh& m, const Face& f, const std::array<std::vector<Index>, 3>& at, double tol,
              std::vector<Face>& pieces) {
  pieces.clear();
  // Corners on one edge: a fan from the corner across. On more: the
  // least-area cap of the ring, which keeps clear of a fan whose apex
  // lies on the line of another edge's corners.
  const int split_edges = !at[0].empty() + !at[1].empty() + !at[2].empty();
  if (split_edges < 2 || !least_area_cap(m, split_ring(f, at), tol, pieces))
    split_face(f[0], f[1], f[2], at[0], at[1], at[2], pieces);
  // A fan whose apex lies on the line of the corners it fans over (a
  // corner inserted next to the apex) has no area: the ring's own cap
  // does without such triangles where it can.
  if (split_edges < 2 && std::any_of(pieces.begin(), pieces.end(),
                                     [&](const Face& q) { return degenerate(m, q, 1e-3 * tol); })) {
    std::vector<Face> cap;
    if (least_area_cap(m, split_ring(f, at), tol, cap)) pieces = std::move(cap);
  }
}

// Replaces each face in `splits` by its pieces: the first in its place, the
// others after the last face.
void apply_splits(Mesh& m, FaceSplits& splits, double tol) {
  std::vector<Face> pieces;
  for (auto& [face, at] : splits) {
    const Face f = m.faces[face];
    settle_split_corners(m, f, at);
    cut_face(m, f, at, tol, pieces);
    m.faces[face] = pieces.front();
    m.faces.insert(m.faces.end(), pieces.begin() + 1, pieces.end());
  }
}

// Splits open edges at the open corners that lie on them (within `tol`): a
// wall that meets a longer one halfway, a sliver's neighbours. An edge is
// open here when an odd number of faces use it; every face that uses it is
// split, so that they stay paired.
std::size_t split_t_junctions(Mesh& m, double tol, double margin) {
  std::size_t total = 0;
  for (int round = 0; round < 4; ++round) {
    const auto uses = edge_uses(m.faces);
    const OpenEdges open = find_open_edges(m, uses);
    if (open.runs.empty()) break;
    FaceSplits splits;
    total += find_t_junctions(m, uses, open, tol, margin, splits);
    if (splits.empty()) break;
    apply_splits(m, splits, tol);
  }
  return total;
}

// Pairs the uses of each edge into the two sides of a surface. An edge of
// two faces pairs them; where more faces meet (shells that touch along an
// edge), faces are taken in order around the edge and each is paired with the
// next one across the solid between them, as their windings tell; what is
// left is paired with its neighbour around the edge. Returns, for each face
// edge f * 3 + k, the face edge it is paired with (NONE: open).
std::vector<Index> pair_edges(const Mesh& m) {
  const auto uses = edge_uses(m.faces);
  std::vector<Index> mate(m.faces.size() * 3, NONE);
  auto id = [&](std::size_t i) { return uses[i].face * 3 + static_cast<Index>(uses[i].k); };
  struct Around {
    double angle;
    Index id;
    bool solid_ahead;  // the solid behind the face lies at larger angles
  };
  std::vector<Around> around;
  for_each_edge(uses, [&](std::size_t i, std::size_t j) {
    if (j - i == 2) {
      mate[id(i)] = id(i + 1);
      mate[id(i + 1)] = id(i);
    }
    if (j - i <= 2) return;
    const auto lo = static_cast<Index>(uses[i].key >> 32);
    const auto hi = static_cast<Index>(uses[i].key & 0xffffffffu);
    const Vertex A = m.points[lo];
    const Vertex d = unit(sub(m.points[hi], A));
    const Vertex u = perpendicular(d);
    const Vertex v = cross(d, u);
    around.clear();
    for (std::size_t x = i; x < j; ++x) {
      const Face& f = m.faces[uses[x].face];
      Vertex w = sub(m.points[f[static_cast<std::size_t>((uses[x].k + 2) % 3)]], A);
      w = sub(w, mul(d, dot(w, d)));
      const Vertex n = cross(sub(m.points[f[1]], m.points[f[0]]), sub(m.points[f[2]], m.points[f[0]]));
      around.push_back({std::atan2(dot(w, v), dot(w, u)), id(x), dot(n, cross(d, w)) < 0});
    }
    std::sort(around.begin(), around.end(),
              [](const Around& a, const Around& b) { return a.angle < b.angle; });
    const std::size_t n = around.size();
    std::vector<char> used(n, 0);
    for (std::size_t a = 0; a < n; ++a) {
      const std::size_t b = (a + 1) % n;
      if (used[a] || used[b] || !around[a].solid_ahead || around[b].solid_ahead) continue;
      used[a] = used[b] = 1;
      mate[around[a].id] = around[b].id;
      mate[around[b].id] = around[a].id;
    }
    // What is left: first each face with the next one around that runs the
    // other way, then (windings that cannot all agree) with the next one.
    for (bool any_way : {false, true}) {
      for (std::size_t a = 0; a < n; ++a) {
        if (used[a] || (!any_way && !around[a].solid_ahead)) continue;
        for (std::size_t s = 1; s < n; ++s) {
          const std::size_t b = (a + s) % n;
          if (used[b] || (!any_way && around[b].solid_ahead)) continue;
          used[a] = used[b] = 1;
          mate[around[a].id] = around[b].id;
          mate[around[b].id] = around[a].id;
          break;
        }
      }
    }
  });
  return mate;
}

// Turns faces over so that each pair of faces runs along its edge in
// opposite directions. Within each piece of paired faces the larger share
// keeps its winding. A pair that cannot agree (a one-sided surface) is
// unpaired.
void make_consistent(Mesh& m, std::vector<Index>& mate) {
  const std::size_t n = m.faces.size();
  std::vector<char> flip(n, 0), seen(n, 0);
  std::vector<Index> piece, queue;
  for (Index seed = 0; seed < n; ++seed) {
    if (seen[seed]) continue;
    piece.clear();
    queue.assign(1, seed);
    seen[seed] = 1;
    while (!queue.empty()) {
      const Index f = queue.back();
      queue.pop_back();
      piece.push_back(f);
      for (int k = 0; k < 3; ++k) {
        const Index h = mate[f * 3 + static_cast<Index>(k)];
        if (h == NONE) continue;
        const Index g = h / 3;
        const int j = static_cast<int>(h % 3);
        const bool agree = start_of(m.faces[f], k) == end_of(m.faces[g], j);
        const char want = static_cast<char>(flip[f] ^ (agree ? 0 : 1));
        if (!seen[g]) {
          seen[g] = 1;
          flip[g] = want;
          queue.push_back(g);
        } else if (flip[g] != want) {
          mate[f * 3 + static_cast<Index>(k)] = NONE;
          mate[h] = NONE;
        }
      }
    }
    std::size_t count = 0;
    for (Index f : piece) count += static_cast<std::size_t>(flip[f]);
    const bool invert = 2 * count > piece.size();
    for (Index f : piece) {
      if (flip[f] != static_cast<char>(invert)) std::swap(m.faces[f][1], m.faces[f][2]);
    }
  }
}

// ---- Caps ----------------------------------------------------------------

struct P2 {
  double x, y;
};

double cross2(const P2& o, const P2& a, const P2& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

bool same2(const P2& a, const P2& b) {
  return a.x == b.x && a.y == b.y;
}

// Twice the signed area of a ring of points (positive counter-clockwise).
double ring_area2(const std::vector<P2>& p, const std::vector<Index>& ring) {
  double s = 0.0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const P2& a = p[ring[i]];
    const P2& b = p[ring[(i + 1) % ring.size()]];
    s += a.x * b.y - a.y * b.x;
  }
  return s;
}

// True when `q` lies inside the ring (even-odd rule).
bool inside_ring(const std::vector<P2>& p, const std::vector<Index>& ring, const P2& q) {
  bool in = false;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const P2& a = p[ring[i]];
    const P2& b = p[ring[j]];
    if ((a.y > q.y) != (b.y > q.y) && q.x < (b.x - a.x) * (q.y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

// True when the open segments pq and rs cross.
bool segments_cross(const P2& p, const P2& q, const P2& r, const P2& s) {
  const double d1 = cross2(p, q, r), d2 = cross2(p, q, s);
  const double d3 = cross2(r, s, p), d4 = cross2(r, s, q);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// Joins each hole to the outer ring so that one ring remains: at a corner
// they share, or else by a bridge to the nearest outer corner it can see,
// walked there and back. The outer ring runs counter-clockwise, the holes
// clockwise.
std::vector<Index> bridge_holes(const std::vector<P2>& p, std::vector<Index> outer,
                                std::vector<std::vector<Index>> holes) {
  auto max_x = [&](const std::vector<Index>& r) {
    double x = -std::numeric_limits<double>::infinity();
    for (Index i : r) x = std::max(x, p[i].x);
    return x;
  };
  std::sort(holes.begin(), holes.end(), [&](const auto& a, const auto& b) { return max_x(a) > max_x(b); });
  for (std::size_t h = 0; h < holes.size(); ++h) {
    const auto& hole = holes[h];
    std::vector<Index> merged;
    merged.reserve(outer.size() + hole.size() + 2);
    // A corner on both rings: the hole is walked from there, and the corner
    // is passed twice.
    std::size_t shared_hole = hole.size(), shared_outer = 0;
    for (std::size_t i = 0; i < hole.size() && shared_hole == hole.size(); ++i) {
      auto it = std::find(outer.begin(), outer.end(), hole[i]);
      if (it == outer.end()) continue;
      shared_hole = i;
      shared_outer = static_cast<std::size_t>(it - outer.begin());
    }
    if (shared_hole < hole.size()) {
      merged.insert(merged.end(), outer.begin(),
                    outer.begin() + static_cast<std::ptrdiff_t>(shared_outer) + 1);
      for (std::size_t i = 1; i < hole.size(); ++i) merged.push_back(hole[(shared_hole + i) % hole.size()]);
      merged.insert(merged.end(), outer.begin() + static_cast<std::ptrdiff_t>(shared_outer), outer.end());
      outer = std::move(merged);
      continue;
    }
    std::size_t mi = 0;
    for (std::size_t i = 1; i < hole.size(); ++i)
      if (p[hole[i]].x > p[hole[mi]].x) mi = i;
    const P2 M = p[hole[mi]];
    std::vector<std::size_t> order(outer.size());
    std::iota(order.begin(), order.end(), 0);
    auto d2 = [&](std::size_t i) {
      const P2& q = p[outer[i]];
      return (q.x - M.x) * (q.x - M.x) + (q.y - M.y) * (q.y - M.y);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return d2(a) < d2(b); });
    auto blocked = [&](const P2& P, const std::vector<Index>& ring) {
      for (std::size_t i = 0; i < ring.size(); ++i)
        if (segments_cross(M, P, p[ring[i]], p[ring[(i + 1) % ring.size()]])) return true;
      return false;
    };
    std::size_t pick = order.front();
    for (std::size_t c = 0; c < order.size() && c < 64; ++c) {
      const P2& P = p[outer[order[c]]];
      bool ok = !blocked(P, outer);
      for (std::size_t o = h; ok && o < holes.size(); ++o) ok = !blocked(P, holes[o]);
      if (ok) {
        pick = order[c];
        break;
      }
    }
    merged.insert(merged.end(), outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(pick) + 1);
    for (std::size_t i = 0; i <= hole.size(); ++i) merged.push_back(hole[(mi + i) % hole.size()]);
    merged.insert(merged.end(), outer.begin() + static_cast<std::ptrdiff_t>(pick), outer.end());
    outer = std::move(merged);
  }
  return outer;
}

// One run of clip_ears: the ring as a list of the corners still in it (each
// knows the one before and after), and the area that they enclose.
class EarClipper {
 public:
  EarClipper(const std::vector<P2>& p, const std::vector<Index>& ring)
      : p_(p), ring_(ring), prev_(ring.size()), next_(ring.size()) {
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
      prev_[i] = (i + n - 1) % n;
      next_[i] = (i + 1) % n;
    }
    double scale = 0.0;
    for (Index r : ring) scale = std::max({scale, std::abs(p[r].x), std::abs(p[r].y)});
    eps_ = 1e-14 * std::max(scale * scale, 1e-12);
    area_ = ring_area2(p, ring);
  }

  void clip(double min_height, std::vector<std::array<Index, 3>>& out) {
    const std::size_t n = ring_.size();
    std::size_t left = n, i = 0, misses = 0;
    while (left > 3) {
      if (misses >= left) {
        i = forced_ear(i, left);
      } else if (!is_ear(i, min_height)) {
        i = next_[i];
        ++misses;
        continue;
      }
      out.push_back({ring_[prev_[i]], ring_[i], ring_[next_[i]]});
      area_ -= turn(i);
      next_[prev_[i]] = next_[i];
      prev_[next_[i]] = prev_[i];
      i = prev_[i];
      --left;
      misses = 0;
    }
    out.push_back({ring_[prev_[i]], ring_[i], ring_[next_[i]]});
  }

 private:
  const P2& at(std::size_t i) const { return p_[ring_[i]]; }
  double turn(std::size_t i) const { return cross2(at(prev_[i]), at(i), at(next_[i])); }

  // True when the direction from `o` to `q` lies strictly inside the angle
  // that turns left from direction o → from to direction o → to.
  bool within(const P2& o, const P2& from, const P2& to, const P2& q) const {
    return cross2(o, from, q) > eps_ && cross2(o, q, to) > eps_;
  }

  // The triangle's least height: twice its area over its longest side.
  double height(std::size_t i) const {
    const P2 &a = at(prev_[i]), &b = at(i), &c = at(next_[i]);
    const double longest = std::sqrt(std::max({(b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y),
                                               (c.x - b.x) * (c.x - b.x) + (c.y - b.y) * (c.y - b.y),
                                               (a.x - c.x) * (a.x - c.x) + (a.y - c.y) * (a.y - c.y)}));
    return longest > 0 ? turn(i) / longest : 0.0;
  }

  bool is_ear(std::size_t i, double least_height) const {
    if (turn(i) <= eps_ || height(i) < least_height) return false;
    // What is left must keep an area: cutting both ends off a strip with
    // corners along one side would leave those corners on a line.
    if (area_ - turn(i) <= eps_) return false;
    const P2 &a = at(prev_[i]), &b = at(i), &c = at(next_[i]);
    for (std::size_t j = next_[next_[i]]; j != prev_[i]; j = next_[j]) {
      const P2& q = at(j);
      // A corner passed twice: its edges must stay out of the ear's corner.
      const P2* corner[3][3] = {{&a, &b, &c}, {&b, &c, &a}, {&c, &a, &b}};
      bool coincident = false;
      for (const auto& k : corner) {
        if (!same2(q, *k[0])) continue;
        coincident = true;
        if (within(*k[0], *k[1], *k[2], at(prev_[j])) || within(*k[0], *k[1], *k[2], at(next_[j])))
          return false;
      }
      if (coincident) continue;
      if (cross2(a, b, q) >= 0 && cross2(b, c, q) >= 0 && cross2(c, a, q) >= 0) return false;
    }
    return true;
  }

  // No ear of the height asked for among the `left` corners from `i`: the
  // highest ear of any height, else the most convex corner.
  std::size_t forced_ear(std::size_t i, std::size_t left) const {
    const std::size_t none = ring_.size();
    std::size_t best = none;
    double best_height = 0.0;
    std::size_t j = i;
    for (std::size_t c = 0; c < left; ++c, j = next_[j]) {
      if (height(j) > best_height && is_ear(j, 0.0)) {
        best_height = height(j);
        best = j;
      }
    }
    if (best != none) return best;
    // A ring that crosses itself: the corner that turns most, or failing
    // that, the sharpest turn the other way (a fold in the cap, but not
    // a triangle without area).
    double best_turn = 0.0;
    for (std::size_t c = 0; c < left; ++c, j = next_[j]) {
      if (turn(j) > best_turn) {
        best_turn = turn(j);
        best = j;
      }
    }
    for (std::size_t c = 0; best == none && c < left; ++c, j = next_[j]) {
      if (std::abs(turn(j)) > best_turn) {
        best_turn = std::abs(turn(j));
        best = j;
      }
    }
    return best == none ? i : best;
  }

  const std::vector<P2>& p_;
  const std::vector<Index>& ring_;
  std::vector<std::size_t> prev_, next_;
  double eps_ = 0.0;
  double area_ = 0.0;
};

// Ear clipping of a ring that runs counter-clockwise and may pass a corner
// more than once (holes joined to it): each corner whose triangle with its
// neighbours turns left, is at least `min_height` high, holds no other corner
// and is entered by no edge of the ring is cut off. Corners are never
// dropped, so every edge of the ring is in one triangle. Where no such ear is
// left (rounding, a ring that crosses itself) the most convex corner goes
// anyway, so the ring is always used up.
void clip_ears(const std::vector<P2>& p, const std::vector<Index>& ring, double min_height,
               std::vector<std::array<Index, 3>>& out) {
  if (ring.size() < 3) return;
  EarClipper(p, ring).clip(min_height, out);
}

// A hole: corners in the order its cap runs along them.
struct Loop {
  std::vector<Index> corners;
  Vertex area;  // twice the vector area (Newell), along the cap's outward normal
  Vertex centre;
  bool planar = false;
};

Loop make_loop(const Mesh& m, std::vector<Index> corners) {
  Loop l;
  l.corners = std::move(corners);
  Vertex c{};
  for (Index v : l.corners) c = add(c, m.points[v]);
  l.centre = mul(c, 1.0 / static_cast<double>(l.corners.size()));
  for (std::size_t i = 0; i < l.corners.size(); ++i)
    l.area = add(l.area, cross(sub(m.points[l.corners[i]], l.centre),
                               sub(m.points[l.corners[(i + 1) % l.corners.size()]], l.centre)));
  const Vertex n = unit(l.area);
  if (norm(l.area) > 0) {
    double off = 0.0;
    for (Index v : l.corners) off = std::max(off, std::abs(dot(sub(m.points[v], l.centre), n)));
    l.planar = off <= mesh_repair::PLANE_MM;
  }
  return l;
}

// The open edges as loops, each in the direction its cap runs: a face that
// runs a → b along an open edge needs a cap face running b → a. At every
// corner as many open edges come in as go out (each face has one edge in and
// one out of each corner, and a pair takes one of each), so the walk always
// closes; a walk that comes back to a corner it passed gives a loop there.
std::vector<std::vector<Index>> open_loops(const Mesh& m) {
  const auto uses = edge_uses(m.faces);
  std::vector<std::pair<Index, Index>> cap_edges;  // (from, to)
  for_each_edge(uses, [&](std::size_t i, std::size_t j) {
    const auto lo = static_cast<Index>(uses[i].key >> 32);
    const auto hi = static_cast<Index>(uses[i].key & 0xffffffffu);
    long balance = 0;  // uses lo → hi minus uses hi → lo
    for (std::size_t x = i; x < j; ++x) balance += start_of(m.faces[uses[x].face], uses[x].k) == lo ? 1 : -1;
    for (; balance > 0; --balance) cap_edges.emplace_back(hi, lo);
    for (; balance < 0; ++balance) cap_edges.emplace_back(lo, hi);
  });
  std::sort(cap_edges.begin(), cap_edges.end());
  std::unordered_map<Index, std::size_t> first;  // corner → its first cap edge
  for (std::size_t i = cap_edges.size(); i-- > 0;) first[cap_edges[i].first] = i;
  std::vector<char> used(cap_edges.size(), 0);
  auto take = [&](Index from) -> Index {
    auto it = first.find(from);
    if (it == first.end()) return NONE;
    std::size_t& i = it->second;
    while (i < cap_edges.size() && cap_edges[i].first == from && used[i]) ++i;
    if (i >= cap_edges.size() || cap_edges[i].first != from) return NONE;
    used[i] = 1;
    return cap_edges[i].second;
  };
  std::vector<std::vector<Index>> loops;
  std::unordered_map<Index, std::size_t> on_path;
  std::vector<Index> path;
  for (std::size_t e = 0; e < cap_edges.size(); ++e) {
    if (used[e]) continue;
    path.assign(1, cap_edges[e].first);
    on_path.clear();
    on_path[path[0]] = 0;
    Index at = path[0];
    while (true) {
      const Index to = take(at);
      if (to == NONE) break;  // cannot happen (see above); what was walked stays open
      if (auto hit = on_path.find(to); hit != on_path.end()) {
        const std::size_t p = hit->second;
        loops.emplace_back(path.begin() + static_cast<std::ptrdiff_t>(p), path.end());
        for (std::size_t q = p + 1; q < path.size(); ++q) on_path.erase(path[q]);
        path.resize(p + 1);
        at = to;
        continue;
      }
      on_path[to] = path.size();
      path.push_back(to);
      at = to;
    }
  }
  return loops;
}

// The lead loop and, when it is planar, the planar loops not yet grouped
// that lie in its plane (normal `n`); those are marked grouped.
std::vector<std::size_t> loops_in_plane(const Mesh& m, const std::vector<Loop>& loops, std::size_t lead,
                                        const Vertex& n, std::vector<char>& grouped) {
  std::vector<std::size_t> group{lead};
  if (!loops[lead].planar) return group;
  for (std::size_t o = lead + 1; o < loops.size(); ++o) {
    if (grouped[o] || !loops[o].planar) continue;
    if (std::abs(dot(unit(loops[o].area), n)) < 1 - 1e-6) continue;
    bool in_plane = true;
    for (Index v : loops[o].corners)
      if (std::abs(dot(sub(m.points[v], loops[lead].centre), n)) > mesh_repair::PLANE_MM) {
        in_plane = false;
        break;
      }
    if (!in_plane) continue;
    grouped[o] = 1;
    group.push_back(o);
  }
  return group;
}

// The smallest of `outers` (largest first) that holds the hole `hole`;
// outers.size() when none does.
std::size_t enclosing_outer(const std::vector<P2>& p, const std::vector<Loop>& loops,
                            const std::vector<std::size_t>& outers, const Loop& hole) {
  for (std::size_t o = outers.size(); o-- > 0;) {
    const auto& ring = loops[outers[o]].corners;
    bool in = false, decided = false;
    for (Index v : hole.corners) {
      if (std::find(ring.begin(), ring.end(), v) != ring.end()) continue;
      in = inside_ring(p, ring, p[v]);
      decided = true;
      break;
    }
    if (decided && in) return o;
  }
  return outers.size();
}

// Caps a group of loops in one plane, given their flat coordinates in `p`:
// each outer loop with the loops inside it that run the other way as its holes.
void cap_flat_group(const Mesh& m, std::vector<P2>& p, const std::vector<Loop>& loops,
                    const std::vector<std::size_t>& group, std::vector<Face>& caps, std::size_t& capped) {
  std::vector<std::array<Index, 3>> tris;
  std::vector<std::size_t> outers, holes;
  for (std::size_t g : group) (ring_area2(p, loops[g].corners) >= 0 ? outers : holes).push_back(g);
  // Holes by their smallest enclosing outer loop; outers come largest first.
  std::vector<std::vector<std::vector<Index>>> holes_of(outers.size());
  for (std::size_t h : holes) {
    const std::size_t owner = enclosing_outer(p, loops, outers, loops[h]);
    if (owner < outers.size()) {
      holes_of[owner].push_back(loops[h].corners);
    } else {
      // A loop that runs the other way with nothing around it: a cap of its
      // own, seen from its other side.
      ++capped;
      if (least_area_cap(m, loops[h].corners, mesh_repair::WELD_MM, caps)) continue;
      for (Index v : loops[h].corners) p[v].y = -p[v].y;
      tris.clear();
      clip_ears(p, loops[h].corners, mesh_repair::WELD_MM, tris);
      for (Index v : loops[h].corners) p[v].y = -p[v].y;
      for (const auto& t : tris) caps.push_back({t[0], t[1], t[2]});
    }
  }
  for (std::size_t o = 0; o < outers.size(); ++o) {
    capped += 1 + holes_of[o].size();
    if (holes_of[o].empty() && least_area_cap(m, loops[outers[o]].corners, mesh_repair::WELD_MM, caps))
      continue;
    tris.clear();
    clip_ears(p, bridge_holes(p, loops[outers[o]].corners, holes_of[o]), mesh_repair::WELD_MM, tris);
    for (const auto& t : tris) caps.push_back({t[0], t[1], t[2]});
  }
}

// Caps for the loops: loops in one plane together, each outer loop with the
// loops inside it that run the other way as its holes; other loops each on
// their own, flattened along their mean normal.
std::vector<Face> cap_loops(const Mesh& m, std::vector<Loop> loops, std::size_t& capped) {
  std::vector<Face> caps;
  std::sort(loops.begin(), loops.end(),
            [](const Loop& a, const Loop& b) { return norm(a.area) > norm(b.area); });
  std::vector<char> grouped(loops.size(), 0);
  std::vector<P2> p(m.points.size());
  for (std::size_t lead = 0; lead < loops.size(); ++lead) {
    if (grouped[lead]) continue;
    grouped[lead] = 1;
    const Vertex n = norm(loops[lead].area) > 0 ? unit(loops[lead].area) : Vertex{0, 0, 1};
    const std::vector<std::size_t> group = loops_in_plane(m, loops, lead, n, grouped);
    if (!loops[lead].planar && least_area_cap(m, loops[lead].corners, mesh_repair::WELD_MM, caps)) {
      ++capped;
      continue;
    }
    // Flat coordinates in the lead loop's plane, counter-clockwise seen from
    // its cap's outer side.
    const Vertex u = perpendicular(n);
    const Vertex w = cross(n, u);
    const Vertex origin = loops[lead].centre;
    for (std::size_t g : group)
      for (Index v : loops[g].corners) {
        const Vertex d = sub(m.points[v], origin);
        p[v] = {dot(d, u), dot(d, w)};
      }
    cap_flat_group(m, p, loops, group, caps, capped);
  }
  return caps;
}

// Signed volume of the faces about `o` (positive for a closed outward shell).
double volume_about(const Mesh& m, const std::vector<Index>& faces, const Vertex& o) {
  double six = 0.0;
  for (Index f : faces) {
    const Face& t = m.faces[f];
    six += dot(sub(m.points[t[0]], o), cross(sub(m.points[t[1]], o), sub(m.points[t[2]], o)));
  }
  return six / 6.0;
}

std::size_t find_root(std::vector<Index>& parent, Index x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Drops degenerate faces (those lower than `least_height`) and duplicate ones.
void clean(Mesh& m, MeshRepairStats& s, double least_height) {
  std::erase_if(m.faces, [&](const Face& f) {
    const bool bad = degenerate(m, f, least_height);
    s.degenerate_faces += bad;
    return bad;
  });
  s.duplicate_faces += drop_duplicates(m.faces, true);
}

// The soup welded into a mesh whose surfaces meet: corners welded, open
// corners welded across seams, and open edges split where corners lie on them.
Mesh weld_seams(const TriangleList& soup, MeshRepairStats& s) {
  const double tol = mesh_repair::WELD_MM;
  Mesh m = weld(soup, tol, s.welded_vertices);

  // Degenerate and duplicate faces, also after each step that moves corners
  // or cuts faces.
  clean(m, s, tol);
  const double seam = mesh_repair::SEAM_MM;
  if (const std::size_t moved = weld_open_corners(m, seam)) {
    s.welded_vertices += moved;
    clean(m, s, tol);
  }
  s.t_junction_splits = split_t_junctions(m, tol, seam);
  // The pieces of a cut face may be thin, but only those without any area go.
  clean(m, s, 1e-3 * tol);
  return m;
}

// Shells: faces joined through paired edges. Each faces outward; one
// without volume is a sheet closed onto itself and goes. Gives, per face,
// whether it stays.
std::vector<char> orient_shells(Mesh& m, MeshRepairStats& s) {
  auto mate = pair_edges(m);
  std::vector<Index> parent(m.faces.size());
  std::iota(parent.begin(), parent.end(), Index{0});
  for (Index h = 0; h < mate.size(); ++h) {
    if (mate[h] == NONE) continue;
    const auto a = find_root(parent, h / 3), b = find_root(parent, mate[h] / 3);
    if (a != b) parent[std::max(a, b)] = static_cast<Index>(std::min(a, b));
  }
  std::unordered_map<std::size_t, std::vector<Index>> shells;
  for (Index f = 0; f < m.faces.size(); ++f) shells[find_root(parent, f)].push_back(f);
  std::vector<char> keep(m.faces.size(), 1);
  for (auto& [root, faces] : shells) {
    const Vertex o = m.points[m.faces[faces.front()][0]];
    const double volume = volume_about(m, faces, o);
    double area = 0.0;
    for (Index f : faces) {
      const Face& t = m.faces[f];
      area += norm(cross(sub(m.points[t[1]], m.points[t[0]]), sub(m.points[t[2]], m.points[t[0]]))) / 2;
    }
    if (std::abs(volume) <= area * 1e-4) {
      ++s.flat_shells_dropped;
      for (Index f : faces) keep[f] = 0;
      continue;
    }
    ++s.shells;
    if (volume < 0)
      for (Index f : faces) std::swap(m.faces[f][1], m.faces[f][2]);
  }
  return keep;
}

// The edges that are not used as often in one direction as in the other.
std::size_t count_open_edges(const std::vector<Face>& faces) {
  std::size_t open = 0;
  const auto uses = edge_uses(faces);
  for_each_edge(uses, [&](std::size_t i, std::size_t j) {
    long balance = 0;
    const auto lo = static_cast<Index>(uses[i].key >> 32);
    for (std::size_t x = i; x < j; ++x) balance += start_of(faces[uses[x].face], uses[x].k) == lo ? 1 : -1;
    if (balance != 0) ++open;
  });
  return open;
}

}  // namespace

TriangleList close_mesh(const TriangleList& soup, MeshRepairStats* stats) {
  MeshRepairStats s;
  s.faces_in = soup.size();
  Mesh m = weld_seams(soup, s);
  const std::size_t original_faces = m.faces.size();
  std::vector<Face> before = m.faces;

  {
    auto mate = pair_edges(m);
    make_consistent(m, mate);
  }

  std::vector<Loop> loops;
  for (auto& corners : open_loops(m)) loops.push_back(make_loop(m, std::move(corners)));
  const std::vector<Face> caps = cap_loops(m, std::move(loops), s.holes_filled);
  s.cap_faces = caps.size();
  m.faces.insert(m.faces.end(), caps.begin(), caps.end());

  const std::vector<char> keep = orient_shells(m, s);
  std::vector<Face> result;
  result.reserve(m.faces.size());
  for (Index f = 0; f < m.faces.size(); ++f) {
    if (!keep[f]) continue;
    if (f < original_faces && m.faces[f] != before[f]) ++s.faces_flipped;
    result.push_back(m.faces[f]);
  }
  // A cap can lie on a face wound the other way (a hole whose other side is
  // already there): both go.
  s.duplicate_faces += drop_duplicates(result, false);
  m.faces = std::move(result);
  TriangleList out;
  out.reserve(m.faces.size());
  for (const Face& t : m.faces) out.push_back({m.points[t[0]], m.points[t[1]], m.points[t[2]]});
  s.open_edges += count_open_edges(m.faces);
  s.faces_out = out.size();
  if (stats) *stats = s;
  return out;
}

MeshCheck check_mesh(const TriangleList& mesh) {
  MeshCheck c;
  struct FKey {
    float x, y, z;
    bool operator==(const FKey& o) const {
      return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(o.x) &&
             std::bit_cast<std::uint32_t>(y) == std::bit_cast<std::uint32_t>(o.y) &&
             std::bit_cast<std::uint32_t>(z) == std::bit_cast<std::uint32_t>(o.z);
    }
  };
  struct FHash {
    std::size_t operator()(const FKey& k) const {
      return Key3Hash()(Key3{std::bit_cast<std::uint32_t>(k.x), std::bit_cast<std::uint32_t>(k.y),
                             std::bit_cast<std::uint32_t>(k.z)});
    }
  };
  std::unordered_map<FKey, Index, FHash> ids;
  std::vector<Vertex> points;
  std::vector<Face> faces;
  for (const Triangle& t : mesh) {
    Face f;
    for (std::size_t k = 0; k < 3; ++k) {
      const FKey key{static_cast<float>(t[k].x) + 0.0f, static_cast<float>(t[k].y) + 0.0f,
                     static_cast<float>(t[k].z) + 0.0f};
      auto [it, fresh] = ids.try_emplace(key, static_cast<Index>(points.size()));
      if (fresh) points.push_back({key.x, key.y, key.z});
      f[k] = it->second;
    }
    const Vertex n = cross(sub(points[f[1]], points[f[0]]), sub(points[f[2]], points[f[0]]));
    if (f[0] == f[1] || f[1] == f[2] || f[2] == f[0] || dot(n, n) == 0.0) {
      ++c.degenerate_faces;
      continue;
    }
    faces.push_back(f);
  }
  {
    std::vector<std::array<Index, 3>> keys;
    for (const Face& f : faces) {
      auto k = f;
      std::sort(k.begin(), k.end());
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 1; i < keys.size(); ++i) c.duplicate_faces += keys[i] == keys[i - 1];
  }
  std::vector<Index> parent(faces.size());
  std::iota(parent.begin(), parent.end(), Index{0});
  const auto uses = edge_uses(faces);
  for_each_edge(uses, [&](std::size_t i, std::size_t j) {
    const auto lo = static_cast<Index>(uses[i].key >> 32);
    long balance = 0;
    for (std::size_t x = i; x < j; ++x) {
      balance += start_of(faces[uses[x].face], uses[x].k) == lo ? 1 : -1;
      const auto a = find_root(parent, uses[i].face), b = find_root(parent, uses[x].face);
      if (a != b) parent[std::max(a, b)] = static_cast<Index>(std::min(a, b));
    }
    c.open_edges += static_cast<std::size_t>(std::abs(balance));
    if (j - i > 2) ++c.shared_edges;
  });
  std::unordered_map<std::size_t, double> volumes;
  for (Index f = 0; f < faces.size(); ++f) {
    const Face& t = faces[f];
    const double v = dot(points[t[0]], cross(points[t[1]], points[t[2]])) / 6.0;
    volumes[find_root(parent, f)] += v;
    c.volume += v;
  }
  c.shells = volumes.size();
  for (const auto& [root, v] : volumes) c.inward_shells += v < 0;
  return c;
}

}  // namespace tessaloom::core
