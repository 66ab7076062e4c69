#include "core/geometry/plate_render.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <numbers>

#include "core/base/error.h"

namespace tessaloom::core {

namespace {

// The slant view looks at the plate from the front, this far from straight down.
constexpr double SLANT_DEGREES = 38.0;
// Free border around the plate, as a share of the picture.
constexpr double BORDER = 0.04;
// Above the plate's back edge the slant picture keeps room for parts this tall
// (as a share of the plate's depth), so tall parts at the back stay whole. The
// room is kept on every plate, so the plates of a project are framed alike
// (and a plate can be framed before its parts are read).
constexpr double HEADROOM = 0.12;

Rect2 plate_rect(const PlateBed& bed) {
  Rect2 plate = bounding_rect(bed.printable_area);
  if (plate.width() <= 0 || plate.depth() <= 0) plate = Rect2{0, 0, 256, 256};
  return plate;
}

std::uint32_t pack(Rgb c) {
  return c.r | (std::uint32_t{c.g} << 8) | (std::uint32_t{c.b} << 16) | (std::uint32_t{255} << 24);
}

// Brightness of a face, in 256ths, from the light's share along its unit
// normal (`light` = n·L): a light from above, a little from the front right,
// L = (0.09, -0.12, 0.5) on the plate. A face looking straight up keeps the
// filament colour exactly; walls come out darker, each side its own shade, so
// edges read without outlines.
constexpr float LIGHT_X = 0.15f * 0.6f, LIGHT_Y = 0.15f * -0.8f, LIGHT_Z = 0.5f;
std::uint16_t brightness(float light) {
  const float k = std::clamp(0.5f + light, 0.3f, 1.0f);
  return static_cast<std::uint16_t>(k * 256.0f + 0.5f);
}

// 1/sqrt(x) for a normal positive float, to about 5e-6 (two Newton steps
// from the well-known first guess): far finer than the 256ths of brightness,
// and without the division and square root that dominated the shading.
inline float inverse_sqrt(float x) {
  if (!(x >= std::numeric_limits<float>::min())) return 1.0f / std::sqrt(x);
  float y = std::bit_cast<float>(0x5f3759dfu - (std::bit_cast<std::uint32_t>(x) >> 1));
  y *= 1.5f - 0.5f * x * y * y;
  y *= 1.5f - 0.5f * x * y * y;
  return y;
}

std::uint32_t shaded(Rgb c, int k) {
  auto channel = [k](std::uint8_t v) { return static_cast<std::uint32_t>((v * k + 128) >> 8); };
  return channel(c.r) | (channel(c.g) << 8) | (channel(c.b) << 16) | (std::uint32_t{255} << 24);
}

struct Sample {
  float x, y, z;  // screen x, screen y (down), depth growing toward the viewer
};

// floor and ceil without a library call: the rasterizer takes them several
// times per triangle, and most triangles cover a sample or two.
inline int floor_int(float v) {
  const int i = static_cast<int>(v);
  return i - (v < static_cast<float>(i));
}
inline int ceil_int(float v) {
  const int i = static_cast<int>(v);
  return i + (v > static_cast<float>(i));
}

// Four floats in one register (SSE on x86-64, NEON on ARM), for a
// triangle's span worked out on all four of its bounds at once.
using Lanes = float __attribute__((vector_size(16)));
using LaneMask = std::int32_t __attribute__((vector_size(16)));
using LaneInts = LaneMask;
inline Lanes lane_min(Lanes a, Lanes b) {
  return a < b ? a : b;
}
inline Lanes lane_max(Lanes a, Lanes b) {
  return a > b ? a : b;
}
inline bool any_lane(LaneMask m) {
#if defined(__SSE__)
  return __builtin_ia32_movmskps(reinterpret_cast<Lanes>(m)) != 0;
#else
  return (m[0] | m[1] | m[2] | m[3]) != 0;
#endif
}

// `n` copies of the 4-byte value `v` from `p`, four to a store (std::fill
// stores them one by one here; a canvas is a million samples).
template <class T>
void fill_fours(T* p, std::size_t n, T v) {
  static_assert(sizeof(T) == 4);
  using Words = std::uint32_t __attribute__((vector_size(16)));
  const Words four = Words{} + std::bit_cast<std::uint32_t>(v);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) std::memcpy(p + i, &four, 16);
  for (; i < n; ++i) p[i] = v;
}

// The samples a triangle may cover, clamped to a region; empty when it holds
// no sample centre (sample i's centre is at i + 0.5).
struct Span {
  int x0, x1, y0, y1;
};
// Where a triangle is drawn: a rectangle of samples at (x0, y0) of the canvas.
struct Target {
  std::uint16_t* light;
  float* depth;
  int x0, y0, width, height;
};

// One sample, the common case for the small triangles of a detailed part.
// The edge functions of b→c, c→a and a→b there, each divided by `area`,
// are the corners' weights whichever way the triangle winds on screen;
// inside, all three have the sign of `area`. Nothing is divided until the
// sample is known to be inside.
template <class Shade>
void fill_one_sample(const Target& t, const Span& s, const Sample& a, const Sample& b, const Sample& c,
                     float area, Shade&& shade) {
  const float px = s.x0 + 0.5f, py = s.y0 + 0.5f;
  const float r0 = (b.y - c.y) * (px - b.x) + (c.x - b.x) * (py - b.y);
  const float r1 = (c.y - a.y) * (px - c.x) + (a.x - c.x) * (py - c.y);
  const float r2 = (a.y - b.y) * (px - a.x) + (b.x - a.x) * (py - a.y);
  if (area > 0 ? (r0 < 0 || r1 < 0 || r2 < 0) : (r0 > 0 || r1 > 0 || r2 > 0)) return;
  const float z = (r0 * a.z + r1 * b.z + r2 * c.z) / area;
  const std::size_t i = static_cast<std::size_t>(s.y0 - t.y0) * t.width + (s.x0 - t.x0);
  if (!(z > t.depth[i])) return;
  t.depth[i] = z;
  t.light[i] = shade();
}

// The edge functions of a triangle a, b, c whose area is positive, each
// positive inside: their steps along a row (x) and down a column (y), and
// their values at the centre of the span's first sample.
struct Edges {
  float e0x, e0y, e1x, e1y, e2x, e2y;
  float r0, r1, r2;
};

Edges edges_of(const Span& s, const Sample& a, const Sample& b, const Sample& c) {
  const float px = s.x0 + 0.5f, py = s.y0 + 0.5f;
  Edges e;
  e.e0x = -(c.y - b.y), e.e0y = c.x - b.x;
  e.e1x = -(a.y - c.y), e.e1y = a.x - c.x;
  e.e2x = -(b.y - a.y), e.e2y = b.x - a.x;
  e.r0 = e.e0x * (px - b.x) + e.e0y * (py - b.y);
  e.r1 = e.e1x * (px - c.x) + e.e1y * (py - c.y);
  e.r2 = e.e2x * (px - a.x) + e.e2y * (py - a.y);
  return e;
}

// A few samples (a thin triangle of a detailed part, standing up in the
// slant view): depth is worked out only for the samples inside.
template <class Shade>
void fill_few_samples(const Target& t, const Span& s, const Sample& a, const Sample& b, const Sample& c,
                      float area, Edges e, Shade&& shade) {
  std::uint16_t value = 0;
  bool shaded_yet = false;
  const float inv = 1.0f / area;
  for (int y = s.y0; y <= s.y1; ++y, e.r0 += e.e0y, e.r1 += e.e1y, e.r2 += e.e2y) {
    const std::size_t row = static_cast<std::size_t>(y - t.y0) * t.width;
    float w0 = e.r0, w1 = e.r1, w2 = e.r2;
    for (int x = s.x0; x <= s.x1; ++x, w0 += e.e0x, w1 += e.e1x, w2 += e.e2x) {
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;
      const float z = (w0 * a.z + w1 * b.z + w2 * c.z) * inv;
      const std::size_t i = row + static_cast<std::size_t>(x - t.x0);
      if (!(z > t.depth[i])) continue;
      t.depth[i] = z;
      if (!shaded_yet) {
        value = shade();
        shaded_yet = true;
      }
      t.light[i] = value;
    }
  }
}

// Many samples: depth as a plane over the screen, stepped with the edge
// functions along each row.
template <class Shade>
void fill_rows(const Target& t, const Span& s, const Sample& a, const Sample& b, const Sample& c, float area,
               Edges e, Shade&& shade) {
  std::uint16_t value = 0;
  bool shaded_yet = false;
  const float inv = 1.0f / area;
  const float zx = (e.e0x * a.z + e.e1x * b.z + e.e2x * c.z) * inv;
  const float zy = (e.e0y * a.z + e.e1y * b.z + e.e2y * c.z) * inv;
  float rz = (e.r0 * a.z + e.r1 * b.z + e.r2 * c.z) * inv;
  for (int y = s.y0; y <= s.y1; ++y) {
    float w0 = e.r0, w1 = e.r1, w2 = e.r2, z = rz;
    // The row's start in the tile; x indexes it from the tile's left edge
    // (no pointer before the buffer, even for a moment).
    const std::size_t row = static_cast<std::size_t>(y - t.y0) * t.width;
    std::uint16_t* lp = t.light + row;
    float* dp = t.depth + row;
    for (int x = s.x0; x <= s.x1; ++x) {
      const std::size_t i = static_cast<std::size_t>(x - t.x0);
      if (w0 >= 0 && w1 >= 0 && w2 >= 0 && z > dp[i]) {
        dp[i] = z;
        if (!shaded_yet) {
          value = shade();
          shaded_yet = true;
        }
        lp[i] = value;
      }
      w0 += e.e0x;
      w1 += e.e1x;
      w2 += e.e2x;
      z += zx;
    }
    e.r0 += e.e0y;
    e.r1 += e.e1y;
    e.r2 += e.e2y;
    rz += zy;
  }
}

// Fills one projected triangle where it is nearer than what is there.
// Samples are taken at their centres; a triangle that holds no sample centre
// (most triangles of a detailed part at this scale) costs only its bounding
// box. `s` is the triangle's span, clamped to the target and not empty.
// `shade()` gives the brightness; it is asked only once the triangle is known to
// show in a sample, since most triangles that reach here still show in none.
template <class Shade>
void fill(const Target& t, const Span& s, Sample a, Sample b, Sample c, Shade&& shade) {
  float area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
  if (area == 0.0f) return;
  if (s.x0 == s.x1 && s.y0 == s.y1) return fill_one_sample(t, s, a, b, c, area, shade);
  if (area < 0) {
    std::swap(b, c);
    area = -area;
  }
  const Edges e = edges_of(s, a, b, c);
  const int width = s.x1 - s.x0 + 1, height = s.y1 - s.y0 + 1;
  if (width <= 8 && height <= 8 && width * height <= 8)
    return fill_few_samples(t, s, a, b, c, area, e, shade);
  fill_rows(t, s, a, b, c, area, e, shade);
}

// The first and last sample centre at or after / at or before each corner,
// per axis, as (first x, first y, -last x, -last y): floor and ceil keep
// order, so a triangle's span is the least of its corners' values, lane by
// lane, and nothing is converted per triangle. The last centre at or before
// w - 0.5 is its floor; the first at or after it is the same one when w - 0.5
// is whole, else the next. Four corners at a time, from their screen x and y
// (clamped to ±`limit`, NaN included, before conversion to int).
void corner_cells(const std::vector<Lanes>& xs, const std::vector<Lanes>& ys, float limit,
                  std::vector<Lanes>& cells) {
  const Lanes high = Lanes{} + limit, low = Lanes{} - limit;
  auto floor_and_first = [&](Lanes w, Lanes& floor, Lanes& first) {
    w = lane_max(w < high ? w : high, low) - 0.5f;
    floor = __builtin_convertvector(__builtin_convertvector(w, LaneInts), Lanes);  // toward zero
    floor += __builtin_convertvector(floor > w, Lanes);                            // true is -1
    first = floor - __builtin_convertvector(w > floor, Lanes);
  };
  for (std::size_t k = 0; k < xs.size(); ++k) {
    Lanes floor_x, first_x, floor_y, first_y;
    floor_and_first(xs[k], floor_x, first_x);
    floor_and_first(ys[k], floor_y, first_y);
    const Lanes last_x = -floor_x, last_y = -floor_y;
    // Four rows (one per bound) turned into four corners.
    const Lanes t0 = __builtin_shufflevector(first_x, first_y, 0, 4, 1, 5);
    const Lanes t1 = __builtin_shufflevector(last_x, last_y, 0, 4, 1, 5);
    const Lanes t2 = __builtin_shufflevector(first_x, first_y, 2, 6, 3, 7);
    const Lanes t3 = __builtin_shufflevector(last_x, last_y, 2, 6, 3, 7);
    cells[4 * k] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    cells[4 * k + 1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
    cells[4 * k + 2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
    cells[4 * k + 3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
  }
}

}  // namespace

PlateCanvas::PlateCanvas(const PlateBed& bed, const RenderOptions& options) : options_(options), bed_(bed) {
  if (options.size <= 0 || options.supersample <= 0) throw Error("Plate picture: the size must be positive");
  // Samples are whole numbers: a bed beyond any printer's would put its
  // edges, or the scale, past what an int holds.
  if (!bed.printable_area.empty()) {
    if (std::string problem = printable_area_problem(bed.printable_area); !problem.empty())
      throw Error("Plate picture: damaged printable area: " + problem);
  }
  for (const auto& area : bed.excluded_areas) {
    if (std::string problem = excluded_area_problem(area); !problem.empty())
      throw Error("Plate picture: damaged excluded area: " + problem);
  }
  samples_ = options.size * options.supersample;
  const Rect2 plate = plate_rect(bed);
  Camera& c = camera_;
  if (options.view == PlateView::SLANT) {
    const double t = SLANT_DEGREES * std::numbers::pi / 180.0;
    c.cos_t = std::cos(t);
    c.sin_t = std::sin(t);
  }
  const double width = plate.width();
  const double v_min = plate.min_y * c.cos_t;
  double v_max = plate.max_y * c.cos_t;
  if (options.view == PlateView::SLANT) v_max += c.sin_t * HEADROOM * plate.depth();
  const double height = v_max - v_min;
  c.scale = samples_ * (1.0 - 2.0 * BORDER) / std::max(width, height);
  // Centre the framed area in the square.
  c.u0 = plate.min_x - (samples_ / c.scale - width) / 2.0;
  c.v0 = v_max + (samples_ / c.scale - height) / 2.0;

  const std::size_t count = static_cast<std::size_t>(samples_) * samples_;
  color_.resize(count);
  depth_.resize(count);
  clear();
}

void PlateCanvas::clear() {
  std::fill(color_.begin(), color_.end(), 0);
  fill_fours(depth_.data(), depth_.size(), -std::numeric_limits<float>::infinity());
  const Rect2 plate = plate_rect(bed_);
  fill_rect(plate, PLATE_COLOR);
  for (const auto& area : bed_.excluded_areas) {
    Rect2 r = bounding_rect(area);
    r.min_x = std::max(r.min_x, plate.min_x);
    r.min_y = std::max(r.min_y, plate.min_y);
    r.max_x = std::min(r.max_x, plate.max_x);
    r.max_y = std::min(r.max_y, plate.max_y);
    if (r.width() > 0 && r.depth() > 0) fill_rect(r, EXCLUDED_COLOR);
  }
}

void PlateCanvas::fill_rect(const Rect2& r, Rgb color) {
  // The plate lies at Z = 0, under every part: drawn without depth. Seen from
  // straight down or tilted about X alone, a rectangle of the plate is a
  // rectangle of samples: the ones whose centres it holds.
  const float left = static_cast<float>((r.min_x - camera_.u0) * camera_.scale);
  const float right = static_cast<float>((r.max_x - camera_.u0) * camera_.scale);
  const float top = static_cast<float>((camera_.v0 - r.max_y * camera_.cos_t) * camera_.scale);
  const float bottom = static_cast<float>((camera_.v0 - r.min_y * camera_.cos_t) * camera_.scale);
  const int x0 = std::max(0, ceil_int(left - 0.5f)), x1 = std::min(samples_ - 1, floor_int(right - 0.5f));
  const int y0 = std::max(0, ceil_int(top - 0.5f)), y1 = std::min(samples_ - 1, floor_int(bottom - 0.5f));
  if (x0 > x1) return;
  for (int y = y0; y <= y1; ++y)
    fill_fours(color_.data() + static_cast<std::size_t>(y) * samples_ + x0,
               static_cast<std::size_t>(x1 - x0 + 1), pack(color));
}

namespace {

// A mesh as shared corners and the faces that index them.
struct IndexedMesh {
  const std::vector<Vertex>* vertices = nullptr;
  const std::vector<std::array<std::uint32_t, 3>>* faces = nullptr;
};

// A list of triangles is drawn as an indexed mesh whose corners are not
// shared (in buffers of the drawing thread's).
IndexedMesh indexed(const PlacedMesh& part) {
  if (!part.mesh) return {part.vertices, part.faces};
  thread_local std::vector<Vertex> corners;
  thread_local std::vector<std::array<std::uint32_t, 3>> corner_faces;
  corners.clear();
  corner_faces.clear();
  for (const Triangle& t : *part.mesh) {
    const auto first = static_cast<std::uint32_t>(corners.size());
    corners.insert(corners.end(), t.begin(), t.end());
    corner_faces.push_back({first, first + 1, first + 2});
  }
  return {&corners, &corner_faces};
}

// Where the camera looks from, as the drawing needs it.
struct View {
  double scale, cos_t, sin_t, u0, v0;
};

// A part's corners to the screen: x, y and depth as one affine map of the
// mesh's own coordinates, and the light turned the same way.
struct ScreenMap {
  double m[3][4];
  float light_x, light_y, light_z;
};

ScreenMap screen_map(const View& c, const PlacedMesh& part, bool alone) {
  const Placement& p = part.placement;
  // The part's turn (counter-clockwise about Z, as the item transform does)
  // and move, then the camera: world x = xx·x + xy·y + p.x, world y = yx·x +
  // yy·y + p.y.
  const Turn turn = turn_of(p.angle);
  const double xx = turn.c, xy = -turn.s;
  const double yx = turn.s, yy = turn.c;
  // Drawn alone, the part is not moved to its place: the picture's origin is
  // where the part's lands, at depth 0.
  const Vertex& s = part.shift;
  const double px = alone ? 0.0 : p.x, py = alone ? 0.0 : p.y;
  const double u0 = alone ? 0.0 : c.u0, v0 = alone ? 0.0 : c.v0;
  const double wx = xx * s.x + xy * s.y + px, wy = yx * s.x + yy * s.y + py, wz = s.z;
  // Screen x, y and depth are the plate's axes turned and mirrored, all at one
  // scale, so a face's normal can be taken from its projected corners (already
  // in hand) and lit by the light turned the same way:
  // L' = (Lx, -Ly cos - Lz sin, -Ly sin + Lz cos).
  return {{
              {xx * c.scale, xy * c.scale, 0.0, (wx - u0) * c.scale},
              {-yx * c.cos_t * c.scale, -yy * c.cos_t * c.scale, -c.sin_t * c.scale,
               (v0 - wy * c.cos_t - wz * c.sin_t) * c.scale},
              {-yx * c.sin_t * c.scale, -yy * c.sin_t * c.scale, c.cos_t * c.scale,
               (-wy * c.sin_t + wz * c.cos_t) * c.scale},
          },
          LIGHT_X,
          float(-LIGHT_Y * c.cos_t - LIGHT_Z * c.sin_t),
          float(-LIGHT_Y * c.sin_t + LIGHT_Z * c.cos_t)};
}

// Every corner projected once (a corner is shared by about six triangles of
// a closed mesh), with screen x and y again four corners to a register, and
// the box they span. The buffers are the drawing thread's.
struct Projection {
  std::vector<Sample> corners;
  std::vector<Lanes> screen_x, screen_y, cells;
  float lo_x, hi_x, lo_y, hi_y;
};

Projection& project(const ScreenMap& map, const std::vector<Vertex>& vertices) {
  thread_local Projection out;
  const auto& m = map.m;
  out.corners.resize(vertices.size());
  const std::size_t rounded = (vertices.size() + 3) / 4 * 4;
  out.screen_x.resize(rounded / 4);
  out.screen_y.resize(rounded / 4);
  float lo_x = std::numeric_limits<float>::max(), hi_x = -lo_x, lo_y = lo_x, hi_y = -lo_x;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const Vertex& v = vertices[i];
    const Sample q{float(m[0][0] * v.x + m[0][1] * v.y + m[0][3]),
                   float(m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z + m[1][3]),
                   float(m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z + m[2][3])};
    out.corners[i] = q;
    out.screen_x[i / 4][i % 4] = q.x;
    out.screen_y[i / 4][i % 4] = q.y;
    lo_x = std::min(lo_x, q.x);
    hi_x = std::max(hi_x, q.x);
    lo_y = std::min(lo_y, q.y);
    hi_y = std::max(hi_y, q.y);
  }
  out.lo_x = lo_x, out.hi_x = hi_x, out.lo_y = lo_y, out.hi_y = hi_y;
  return out;
}

// Draws every face that holds a sample centre of `target`, lit as it faces.
void draw_faces(const Target& target, const Projection& p,
                const std::vector<std::array<std::uint32_t, 3>>& faces, const ScreenMap& map) {
  const Lanes bounds{float(target.x0), float(target.y0), float(-(target.x0 + target.width - 1)),
                     float(-(target.y0 + target.height - 1))};
  const float light_x = map.light_x, light_y = map.light_y, light_z = map.light_z;
  const Lanes* cells = p.cells.data();
  const Sample* corners = p.corners.data();
  for (const auto& f : faces) {
    // Most triangles of a detailed part hold no sample centre and leave no
    // trace: they are let go on their corners' cells alone, where the first
    // sample of the span comes after its last (first - last > 0).
    const Lanes span = lane_max(lane_min(lane_min(cells[f[0]], cells[f[1]]), cells[f[2]]), bounds);
    if (any_lane((span + __builtin_shufflevector(span, span, 2, 3, 0, 1)) > 0.0f)) continue;
    const LaneInts whole = __builtin_convertvector(span, LaneInts);  // whole numbers already
    const int sx0 = whole[0], sy0 = whole[1], sx1 = -whole[2], sy1 = -whole[3];
    const Sample& a = corners[f[0]];
    const Sample& e = corners[f[1]];
    const Sample& d = corners[f[2]];
    auto shade = [&]() __attribute__((always_inline)) {
      const float ux = e.x - a.x, uy = e.y - a.y, uz = e.z - a.z;
      const float vx = d.x - a.x, vy = d.y - a.y, vz = d.z - a.z;
      const float nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
      const float length2 = nx * nx + ny * ny + nz * nz;
      // A face with no area in space (the projection saw some) is lit as if
      // facing up, and so is one whose normal is too long for a float (the
      // corners of a damaged part, far beyond any printer): its light would be NaN.
      if (!(length2 > 0.0f && length2 <= std::numeric_limits<float>::max())) return brightness(LIGHT_Z);
      // STL windings are not always outward; the face seen is the one toward
      // us, whose normal points toward the viewer (positive depth).
      const float light = (nx * light_x + ny * light_y + nz * light_z) * inverse_sqrt(length2);
      return brightness(nz < 0 ? -light : light);
    };
    fill(target, Span{sx0, sx1, sy0, sy1}, a, e, d, shade);
  }
}

}  // namespace

PlateCanvas::Tile PlateCanvas::draw_part(const PlacedMesh& part, bool alone) const {
  const IndexedMesh mesh = indexed(part);
  Tile tile;
  if (!mesh.vertices || !mesh.faces || mesh.faces->empty() || mesh.vertices->empty()) return tile;
  const ScreenMap map =
      screen_map(View{camera_.scale, camera_.cos_t, camera_.sin_t, camera_.u0, camera_.v0}, part, alone);
  Projection& p = project(map, *mesh.vertices);
  // The tile the corners span, a sample more each way. Positions this far
  // out are clamped before conversion to int.
  const float limit = 4.0f * samples_;
  if (alone && !(p.lo_x >= -limit && p.hi_x <= limit && p.lo_y >= -limit && p.hi_y <= limit &&
                 p.hi_x - p.lo_x <= samples_ && p.hi_y - p.lo_y <= samples_)) {
    // Larger than the picture, or far from its own origin: drawn in place,
    // where only what the picture shows is drawn.
    tile.too_large = true;
    return tile;
  }
  const float lo_x = std::clamp(p.lo_x, -limit, limit), hi_x = std::clamp(p.hi_x, -limit, limit);
  const float lo_y = std::clamp(p.lo_y, -limit, limit), hi_y = std::clamp(p.hi_y, -limit, limit);
  const int low = alone ? std::numeric_limits<int>::min() : 0;
  const int high = alone ? std::numeric_limits<int>::max() : samples_ - 1;
  const int x0 = std::max(low, floor_int(lo_x) - 1), x1 = std::min(high, ceil_int(hi_x) + 1);
  const int y0 = std::max(low, floor_int(lo_y) - 1), y1 = std::min(high, ceil_int(hi_y) + 1);
  if (x0 > x1 || y0 > y1) return tile;  // wholly outside the picture
  tile.x0 = x0;
  tile.y0 = y0;
  tile.width = x1 - x0 + 1;
  tile.height = y1 - y0 + 1;
  const std::size_t count = static_cast<std::size_t>(tile.width) * tile.height;
  tile.light.assign(count, 0);
  tile.depth.assign(count, -std::numeric_limits<float>::infinity());
  p.cells.resize(p.screen_x.size() * 4);
  corner_cells(p.screen_x, p.screen_y, limit, p.cells);
  draw_faces(Target{tile.light.data(), tile.depth.data(), x0, y0, tile.width, tile.height}, p, *mesh.faces,
             map);
  return tile;
}

void PlateCanvas::draw(const PlacedMesh& part) {
  const Tile alone = draw_alone(part);
  if (alone.too_large)
    merge(draw_tile(part), part.color);
  else
    put(alone, part.placement, part.color);
}

void PlateCanvas::put(const Tile& alone, const Placement& placement, Rgb color) {
  // Where the part's origin lands, to the nearest sample (a quarter of a
  // pixel at most, which the eye does not see), so that a part drawn once
  // serves all its copies.
  const Camera& c = camera_;
  const double x = (placement.x - c.u0) * c.scale, y = (c.v0 - placement.y * c.cos_t) * c.scale;
  // A part drawn alone lies within 4 pictures of its origin (draw_part).
  const double far = 8.0 * samples_;
  if (!(std::abs(x) < far && std::abs(y) < far)) return;
  merge(alone, color, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
        static_cast<float>(-placement.y * c.sin_t * c.scale));
}

void PlateCanvas::merge(const Tile& tile, Rgb color, int dx, int dy, float dz) {
  std::array<std::uint32_t, 257> shade;  // by brightness
  for (std::size_t k = 0; k < shade.size(); ++k) shade[k] = shaded(color, static_cast<int>(k));
  const int left = std::max(0, tile.x0 + dx), right = std::min(samples_, tile.x0 + dx + tile.width);
  const int top = std::max(0, tile.y0 + dy), bottom = std::min(samples_, tile.y0 + dy + tile.height);
  for (int y = top; y < bottom; ++y) {
    const std::size_t from = static_cast<std::size_t>(y - dy - tile.y0) * tile.width;
    const std::size_t to = static_cast<std::size_t>(y) * samples_;
    for (int x = left; x < right; ++x) {
      const std::size_t i = from + static_cast<std::size_t>(x - dx - tile.x0);
      const float z = tile.depth[i] + dz;
      if (z > depth_[to + x]) {
        depth_[to + x] = z;
        color_[to + x] = shade[tile.light[i]];
      }
    }
  }
}

namespace {

// Samples' colours summed weighted by alpha, so that the transparent border
// does not darken the plate's edges.
struct WeightedSum {
  std::uint32_t r = 0, g = 0, b = 0, a = 0;

  void add(std::uint32_t v) {
    const std::uint32_t alpha = v >> 24;
    r += (v & 0xff) * alpha;
    g += ((v >> 8) & 0xff) * alpha;
    b += ((v >> 16) & 0xff) * alpha;
    a += alpha;
  }
  // The pixel of `count` samples into `q`; left as it is where all are transparent.
  void put(std::uint8_t* q, std::uint32_t count) const {
    if (a == 0) return;
    q[0] = static_cast<std::uint8_t>((r + a / 2) / a);
    q[1] = static_cast<std::uint8_t>((g + a / 2) / a);
    q[2] = static_cast<std::uint8_t>((b + a / 2) / a);
    q[3] = static_cast<std::uint8_t>((a + count / 2) / count);
  }
};

// One pixel from its 2x2 samples (top left, top right, bottom left, bottom right).
void average_four(const std::uint32_t s[4], std::uint8_t* q) {
  WeightedSum sum;
  for (int i = 0; i < 4; ++i) sum.add(s[i]);
  sum.put(q, 4);
}

using Bytes8 = std::uint8_t __attribute__((vector_size(8)));
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Shorts8 = std::uint16_t __attribute__((vector_size(16)));

// Two pixels from their eight samples, all opaque (nearly every pixel that is
// not border): four samples of each row, the channels widened to 16 bits,
// summed by column, then by pair, rounded and halved twice.
void average_eight_opaque(const std::uint32_t* top, const std::uint32_t* bottom, std::uint8_t* q) {
  Bytes16 t, b;
  std::memcpy(&t, top, 16);
  std::memcpy(&b, bottom, 16);
  const Shorts8 low =
      __builtin_convertvector(__builtin_shufflevector(t, t, 0, 1, 2, 3, 4, 5, 6, 7), Shorts8) +
      __builtin_convertvector(__builtin_shufflevector(b, b, 0, 1, 2, 3, 4, 5, 6, 7), Shorts8);
  const Shorts8 high =
      __builtin_convertvector(__builtin_shufflevector(t, t, 8, 9, 10, 11, 12, 13, 14, 15), Shorts8) +
      __builtin_convertvector(__builtin_shufflevector(b, b, 8, 9, 10, 11, 12, 13, 14, 15), Shorts8);
  const Shorts8 sum = __builtin_shufflevector(low, high, 0, 1, 2, 3, 8, 9, 10, 11) +
                      __builtin_shufflevector(low, high, 4, 5, 6, 7, 12, 13, 14, 15);
  const Bytes8 pixels = __builtin_convertvector((sum + 2) >> 2, Bytes8);
  std::memcpy(q, &pixels, 8);
}

}  // namespace

Image PlateCanvas::picture() const {
  const int n = options_.size, k = options_.supersample;
  Image out{n, n, std::vector<std::uint8_t>(static_cast<std::size_t>(n) * n * 4, 0)};
  if (k == 2) {
    two_by_two(out);
    return out;
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      WeightedSum sum;
      for (int sy = y * k; sy < (y + 1) * k; ++sy) {
        const std::uint32_t* p = &color_[static_cast<std::size_t>(sy) * samples_ + x * k];
        for (int sx = 0; sx < k; ++sx) sum.add(p[sx]);
      }
      sum.put(&out.rgba[(static_cast<std::size_t>(y) * n + x) * 4], static_cast<std::uint32_t>(k * k));
    }
  }
  return out;
}

void PlateCanvas::two_by_two(Image& out) const {
  const int n = options_.size;
  for (int y = 0; y < n; ++y) {
    const std::uint32_t* top = &color_[static_cast<std::size_t>(2 * y) * samples_];
    const std::uint32_t* bottom = top + samples_;
    std::uint8_t* q = &out.rgba[static_cast<std::size_t>(y) * n * 4];
    int x = 0;
    for (; x + 2 <= n; x += 2, q += 8) {
      const std::uint32_t* t = top + 2 * x;
      const std::uint32_t* b = bottom + 2 * x;
      if ((t[0] & t[1] & t[2] & t[3] & b[0] & b[1] & b[2] & b[3]) >> 24 == 0xff) {
        average_eight_opaque(t, b, q);
        continue;
      }
      const std::uint32_t left[4] = {t[0], t[1], b[0], b[1]}, right[4] = {t[2], t[3], b[2], b[3]};
      average_four(left, q);
      average_four(right, q + 4);
    }
    if (x < n) {
      const std::uint32_t last[4] = {top[2 * x], top[2 * x + 1], bottom[2 * x], bottom[2 * x + 1]};
      average_four(last, q);
    }
  }
}

Image render_plate(const std::vector<PlacedMesh>& parts, const PlateBed& bed, const RenderOptions& options) {
  PlateCanvas canvas(bed, options);
  for (const PlacedMesh& part : parts) canvas.draw(part);
  return canvas.picture();
}

Image downscale(const Image& image, int size) {
  if (size <= 0) throw Error("Plate picture: the size must be positive");
  Image out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
  for (int y = 0; y < size; ++y) {
    const int sy0 = y * image.height / size;
    const int sy1 = std::max(sy0 + 1, (y + 1) * image.height / size);
    for (int x = 0; x < size; ++x) {
      const int sx0 = x * image.width / size;
      const int sx1 = std::max(sx0 + 1, (x + 1) * image.width / size);
      // Colours weighted by alpha, so the transparent border does not darken edges.
      std::uint64_t r = 0, g = 0, b = 0, a = 0;
      for (int sy = sy0; sy < sy1; ++sy) {
        const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(sy) * image.width + sx0) * 4];
        for (int sx = sx0; sx < sx1; ++sx, p += 4) {
          r += p[0] * p[3];
          g += p[1] * p[3];
          b += p[2] * p[3];
          a += p[3];
        }
      }
      std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      if (a > 0) {
        const std::uint64_t count = static_cast<std::uint64_t>(sy1 - sy0) * (sx1 - sx0);
        q[0] = static_cast<std::uint8_t>((r + a / 2) / a);
        q[1] = static_cast<std::uint8_t>((g + a / 2) / a);
        q[2] = static_cast<std::uint8_t>((b + a / 2) / a);
        q[3] = static_cast<std::uint8_t>((a + count / 2) / count);
      }
    }
  }
  return out;
}

double top_down_mm_per_pixel(const PlateBed& bed, int size) {
  const Rect2 plate = plate_rect(bed);
  return std::max(plate.width(), plate.depth()) / (size * (1.0 - 2.0 * BORDER));
}

namespace {

void append_to_string(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// The cause of a libpng failure, kept for the error after the jump back.
void keep_png_error(png_structp png, png_const_charp message) {
  auto* cause = static_cast<std::string*>(png_get_error_ptr(png));
  if (cause) *cause = message ? message : "unknown failure";
  png_longjmp(png, 1);
}

void ignore_png_warning(png_structp, png_const_charp) {}

// Writes `image` into `out`; false with `cause` on failure. Kept free of
// objects with destructors, since libpng reports a failure by a long jump.
bool write_png(const Image& image, std::string& out, std::string& cause) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &cause, keep_png_error, ignore_png_warning);
  if (!png) {
    cause = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (cause.empty()) cause = "out of memory";
    return false;
  }
  png_set_write_fn(png, &out, append_to_string, nullptr);
  // A plate picture is large areas of one colour, which zlib's fastest level
  // finds as they are: unfiltered rows came out smaller and a quarter faster
  // to write than "up"-filtered ones, and several times faster than the defaults.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_buffer_size(png, 1 << 16);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    png_write_row(png, image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string encode_png(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    throw Error("Plate picture could not be encoded: its size does not match its pixels");
  std::string out;
  out.reserve(static_cast<std::size_t>(image.width) * image.height / 2);
  std::string cause;
  if (!write_png(image, out, cause)) throw Error("Plate picture could not be encoded: " + cause);
  return out;
}

Image decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    throw Error(std::string("Not a readable PNG picture: ") + png.message);
  png.format = PNG_FORMAT_RGBA;
  Image image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    throw Error(std::string("Not a readable PNG picture: ") + png.message);
  }
  return image;
}

Rgb parse_hex_color(std::string_view hex) {
  if (hex.starts_with('#')) hex.remove_prefix(1);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 6) return {128, 128, 128};
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = digit(hex[i]);
    if (v[i] < 0) return {128, 128, 128};
  }
  return {static_cast<std::uint8_t>(v[0] * 16 + v[1]), static_cast<std::uint8_t>(v[2] * 16 + v[3]),
          static_cast<std::uint8_t>(v[4] * 16 + v[5])};
}

}  // namespace tessaloom::core
