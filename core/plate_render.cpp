#include "plate_render.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "error.h"

namespace tessaloom::core {

namespace {

// The slant view looks at the plate from the front, this far from straight down.
constexpr double SLANT_DEGREES = 38.0;
// Free border around the plate, as a share of the picture.
constexpr double BORDER = 0.04;
// Above the plate's back edge the slant picture keeps room for parts this tall
// (as a share of the plate's depth), so tall parts at the back stay whole.
constexpr double HEADROOM = 0.12;

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

Vec3 sub(const Vec3& a, const Vec3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vec3& a, const Vec3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Orthographic camera: world (mm) to sample coordinates, y down, depth growing
// toward the viewer.
struct Camera {
  double cos_t = 1.0;
  double sin_t = 0.0;
  double scale = 1.0;  // samples per mm
  double u0 = 0.0;     // world u at sample x = 0
  double v0 = 0.0;     // world v at sample y = 0 (top)

  Vec3 toward_viewer() const { return {0.0, -sin_t, cos_t}; }
  // Screen x, screen y (down) and depth of a world point.
  Vec3 project(const Vec3& p) const {
    const double u = p.x;
    const double v = p.y * cos_t + p.z * sin_t;
    const double depth = -p.y * sin_t + p.z * cos_t;
    return {(u - u0) * scale, (v0 - v) * scale, depth};
  }
};

Camera make_camera(const Rect2& plate, double top_z, PlateView view, int samples) {
  Camera c;
  if (view == PlateView::SLANT) {
    const double t = SLANT_DEGREES * std::numbers::pi / 180.0;
    c.cos_t = std::cos(t);
    c.sin_t = std::sin(t);
  }
  const double width = std::max(plate.width(), 1e-6);
  double v_min = plate.min_y * c.cos_t;
  double v_max = plate.max_y * c.cos_t;
  if (view == PlateView::SLANT) v_max += c.sin_t * std::min(top_z, HEADROOM * plate.depth());
  const double height = std::max(v_max - v_min, 1e-6);
  const double usable = samples * (1.0 - 2.0 * BORDER);
  c.scale = usable / std::max(width, height);
  // Centre the framed area in the square.
  c.u0 = plate.min_x - (samples / c.scale - width) / 2.0;
  c.v0 = v_max + (samples / c.scale - height) / 2.0;
  return c;
}

struct Canvas {
  int size = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<float> depth;

  explicit Canvas(int n)
      : size(n),
        rgba(static_cast<std::size_t>(n) * n * 4, 0),
        depth(static_cast<std::size_t>(n) * n, -std::numeric_limits<float>::infinity()) {}
};

// Fills one projected triangle; with `test_depth` only where it is nearer than
// what is there. Samples are taken at their centres, so neighbouring triangles
// share edges without gaps or double cover.
void fill(Canvas& canvas, Vec3 a, Vec3 b, Vec3 c, Rgb colour, bool test_depth) {
  double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
  if (std::abs(area) < 1e-12) return;
  if (area < 0) {
    std::swap(b, c);
    area = -area;
  }
  const int n = canvas.size;
  const int x0 = std::max(0, static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))));
  const int x1 = std::min(n - 1, static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))));
  const int y0 = std::max(0, static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))));
  const int y1 = std::min(n - 1, static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))));
  if (x0 > x1 || y0 > y1) return;
  const double inv = 1.0 / area;
  for (int y = y0; y <= y1; ++y) {
    const double py = y + 0.5;
    for (int x = x0; x <= x1; ++x) {
      const double px = x + 0.5;
      const double w0 = (c.x - b.x) * (py - b.y) - (c.y - b.y) * (px - b.x);
      const double w1 = (a.x - c.x) * (py - c.y) - (a.y - c.y) * (px - c.x);
      const double w2 = (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;
      const std::size_t i = static_cast<std::size_t>(y) * n + x;
      if (test_depth) {
        const float z = static_cast<float>((w0 * a.z + w1 * b.z + w2 * c.z) * inv);
        if (z <= canvas.depth[i]) continue;
        canvas.depth[i] = z;
      }
      std::uint8_t* p = &canvas.rgba[i * 4];
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
      p[3] = 255;
    }
  }
}

void fill_rect(Canvas& canvas, const Camera& camera, const Rect2& r, Rgb colour) {
  const Vec3 p00 = camera.project({r.min_x, r.min_y, 0.0});
  const Vec3 p10 = camera.project({r.max_x, r.min_y, 0.0});
  const Vec3 p11 = camera.project({r.max_x, r.max_y, 0.0});
  const Vec3 p01 = camera.project({r.min_x, r.max_y, 0.0});
  fill(canvas, p00, p10, p11, colour, false);
  fill(canvas, p00, p11, p01, colour, false);
}

// Brightness of a face: a light from above, a little from the front right.
// A face looking straight up keeps the filament colour exactly; walls come out
// darker, each side its own shade, so edges read without outlines.
double brightness(Vec3 normal) {
  return std::clamp(0.5 + 0.5 * normal.z + 0.15 * (0.6 * normal.x - 0.8 * normal.y), 0.3, 1.0);
}

std::uint8_t shade(std::uint8_t channel, double k) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(channel * k, 0.0, 255.0)));
}

Vec3 place(const Vertex& v, const Placement& p) {
  // Turned 90° counter-clockwise about Z when rotated, as the item transform does.
  if (p.rotated) return {-v.y + p.x, v.x + p.y, v.z};
  return {v.x + p.x, v.y + p.y, v.z};
}

}  // namespace

Image render_plate(const std::vector<PlacedMesh>& parts, const PlateBed& bed, const RenderOptions& options) {
  if (options.size <= 0 || options.supersample <= 0) throw Error("Plate picture: the size must be positive");
  Rect2 plate = bounding_rect(bed.printable_area);
  if (plate.width() <= 0 || plate.depth() <= 0) plate = Rect2{0, 0, 256, 256};
  double top_z = 0.0;
  for (const PlacedMesh& part : parts) {
    if (!part.mesh) continue;
    for (const Triangle& t : *part.mesh)
      for (const Vertex& v : t) top_z = std::max(top_z, v.z);
  }
  const int samples = options.size * options.supersample;
  const Camera camera = make_camera(plate, top_z, options.view, samples);
  Canvas canvas(samples);

  fill_rect(canvas, camera, plate, PLATE_COLOUR);
  for (const auto& area : bed.excluded_areas) {
    Rect2 r = bounding_rect(area);
    r.min_x = std::max(r.min_x, plate.min_x);
    r.min_y = std::max(r.min_y, plate.min_y);
    r.max_x = std::min(r.max_x, plate.max_x);
    r.max_y = std::min(r.max_y, plate.max_y);
    if (r.width() > 0 && r.depth() > 0) fill_rect(canvas, camera, r, EXCLUDED_COLOUR);
  }

  const Vec3 viewer = camera.toward_viewer();
  for (const PlacedMesh& part : parts) {
    if (!part.mesh) continue;
    for (const Triangle& t : *part.mesh) {
      const Vec3 a = place(t[0], part.placement);
      const Vec3 b = place(t[1], part.placement);
      const Vec3 c = place(t[2], part.placement);
      Vec3 n = cross(sub(b, a), sub(c, a));
      const double length = std::sqrt(dot(n, n));
      if (length == 0.0) continue;
      n = {n.x / length, n.y / length, n.z / length};
      // STL windings are not always outward; the face seen is the one toward us.
      if (dot(n, viewer) < 0) n = {-n.x, -n.y, -n.z};
      const double k = brightness(n);
      const Rgb colour{shade(part.colour.r, k), shade(part.colour.g, k), shade(part.colour.b, k)};
      fill(canvas, camera.project(a), camera.project(b), camera.project(c), colour, true);
    }
  }

  Image full{samples, samples, std::move(canvas.rgba)};
  return options.supersample == 1 ? full : downscale(full, options.size);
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
      double r = 0, g = 0, b = 0, a = 0;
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
        q[0] = static_cast<std::uint8_t>(std::lround(r / a));
        q[1] = static_cast<std::uint8_t>(std::lround(g / a));
        q[2] = static_cast<std::uint8_t>(std::lround(b / a));
        q[3] = static_cast<std::uint8_t>(std::lround(a / ((sy1 - sy0) * (sx1 - sx0))));
      }
    }
  }
  return out;
}

double top_down_mm_per_pixel(const PlateBed& bed, int size) {
  Rect2 plate = bounding_rect(bed.printable_area);
  if (plate.width() <= 0 || plate.depth() <= 0) plate = Rect2{0, 0, 256, 256};
  return std::max(plate.width(), plate.depth()) / (size * (1.0 - 2.0 * BORDER));
}

std::string encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t bytes = 0;
  if (!png_image_write_to_memory(&png, nullptr, &bytes, 0, image.rgba.data(), 0, nullptr))
    throw Error(std::string("Plate picture could not be encoded: ") + png.message);
  std::string out(bytes, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &bytes, 0, image.rgba.data(), 0, nullptr))
    throw Error(std::string("Plate picture could not be encoded: ") + png.message);
  out.resize(bytes);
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

Rgb parse_hex_colour(std::string_view hex) {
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
