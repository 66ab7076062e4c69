// Plate pictures: a known answer for the top-down view (a 2×4 brick covers its
// footprint in its own colour), the empty plate, the slant view's shading and
// PNG coding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/geometry/plate_render.h"

namespace tessaloom::test {
namespace {

using core::Image;
using core::PlacedMesh;
using core::Placement;
using core::PlateBed;
using core::Rgb;
using core::TriangleList;
using core::Vertex;

// A closed box as twelve triangles, wound outward.
void add_box(TriangleList& out, double x0, double y0, double z0, double x1, double y1, double z1) {
  const Vertex c[8] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0},
                       {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
  const int faces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                           {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
  for (const auto& f : faces) {
    out.push_back({c[f[0]], c[f[1]], c[f[2]]});
    out.push_back({c[f[0]], c[f[2]], c[f[3]]});
  }
}

// A 2×4 brick as the part models hold it: 15.8 × 31.8 mm, centred on X and Y,
// 9.6 mm body with eight 1.7 mm studs (square here; the footprint is the same).
TriangleList brick_2x4() {
  TriangleList t;
  add_box(t, -7.9, -15.9, 0.0, 7.9, 15.9, 9.6);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j) {
      const double cx = -4.0 + 8.0 * i;
      const double cy = -12.0 + 8.0 * j;
      add_box(t, cx - 2.4, cy - 2.4, 9.6, cx + 2.4, cy + 2.4, 11.3);
    }
  return t;
}

PlateBed plain_bed() {
  return PlateBed{{{0, 0}, {256, 0}, {256, 256}, {0, 256}}, {}};
}

PlateBed x1_bed() {
  return PlateBed{{{0, 0}, {256, 0}, {256, 256}, {0, 256}}, {{{0, 0}, {18, 0}, {18, 28}, {0, 28}}}};
}

int colour_distance(const std::array<std::uint8_t, 4>& p, Rgb c) {
  return std::abs(p[0] - c.r) + std::abs(p[1] - c.g) + std::abs(p[2] - c.b);
}

// Pixels covered by `colour` on the plate, an edge pixel counting by its share
// (its place between the plate colour and `colour`).
double coverage(const Image& image, Rgb color) {
  const Rgb plate = core::PLATE_COLOR;
  const double d[3] = {double(color.r - plate.r), double(color.g - plate.g), double(color.b - plate.b)};
  const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  double n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const auto p = image.pixel(x, y);
      if (p[3] != 255) continue;
      const double t = ((p[0] - plate.r) * d[0] + (p[1] - plate.g) * d[1] + (p[2] - plate.b) * d[2]) / dd;
      n += std::clamp(t, 0.0, 1.0);
    }
  return n;
}

TEST(PlateRender, TopDownBrickCoversItsFootprintInItsColour) {
  const TriangleList brick = brick_2x4();
  const Rgb red{0xC9, 0x1A, 0x09};
  struct Case {
    const char* name;
    Placement placement;
    int size;
    int supersample;
    Vertex offset;  // where the mesh lies as read; its shift brings it back
  };
  const Case cases[] = {
      {"centre, large", {0, 128.0, 128.0, 0}, 512, 2, {}},
      {"turned, near a corner, large", {0, 40.0, 200.0, 90}, 512, 2, {}},
      {"centre, small", {0, 128.0, 128.0, 0}, 128, 2, {}},
      {"centre, large, 3x3 samples", {0, 128.0, 128.0, 0}, 512, 3, {}},
      {"read off-centre, turned", {0, 128.0, 128.0, 90}, 512, 2, {57.0, -31.0, 4.0}},
      {"turned 30 degrees", {0, 128.0, 128.0, 30}, 512, 2, {}},
      {"read off-centre, turned 60 degrees clockwise", {0, 100.0, 150.0, -60}, 512, 2, {57.0, -31.0, 4.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TriangleList mesh = brick;
    for (auto& t : mesh)
      for (Vertex& v : t) v = {v.x + c.offset.x, v.y + c.offset.y, v.z + c.offset.z};
    const Vertex shift{-c.offset.x, -c.offset.y, -c.offset.z};
    const Image image = core::render_plate({PlacedMesh{&mesh, c.placement, red, shift, {}}}, plain_bed(),
                                           {c.size, core::PlateView::TOP_DOWN, c.supersample});
    ASSERT_EQ(image.width, c.size);
    ASSERT_EQ(image.height, c.size);
    const double mmpp = core::top_down_mm_per_pixel(plain_bed(), c.size);
    const double expected = 15.8 * 31.8 / (mmpp * mmpp);
    EXPECT_NEAR(coverage(image, red), expected, 0.03 * expected);
    // Seen from above only up-facing faces show: the filament colour itself, inside the footprint.
    long exact = 0;
    double sum_x = 0, sum_y = 0, sum_xx = 0, sum_yy = 0, sum_xy = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        if (colour_distance(image.pixel(x, y), red) != 0) continue;
        // Y up, as on the plate.
        const double px = x + 0.5, py = -(y + 0.5);
        ++exact;
        sum_x += px;
        sum_y += py;
        sum_xx += px * px;
        sum_yy += py * py;
        sum_xy += px * py;
      }
    ASSERT_GT(exact, 0.7 * expected);
    // Where it was placed: the plate's centre is the picture's, Y up.
    const double mean_x = sum_x / exact, mean_y = sum_y / exact;
    EXPECT_NEAR(mean_x, c.size / 2.0 + (c.placement.x - 128.0) / mmpp, 1.0);
    EXPECT_NEAR(-mean_y, c.size / 2.0 - (c.placement.y - 128.0) / mmpp, 1.0);
    // Turned counter-clockwise by the angle: the brick's long side, along Y
    // unturned, lies along the pixels' principal axis.
    const double var_x = sum_xx / exact - mean_x * mean_x, var_y = sum_yy / exact - mean_y * mean_y;
    const double cov = sum_xy / exact - mean_x * mean_y;
    const double axis = std::atan2(2 * cov, var_x - var_y) / 2 * 180 / std::acos(-1.0);
    const double off = std::remainder(axis - (c.placement.angle + 90), 180.0);
    EXPECT_LE(std::abs(off), 2.0) << "long side at " << axis << " degrees";
  }
}

TEST(PlateRender, EmptyPlateIsJustThePlate) {
  const int size = 256;
  const Image image = core::render_plate({}, x1_bed(), {size, core::PlateView::TOP_DOWN, 2});
  long plate = 0, excluded = 0, clear = 0, other = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const auto p = image.pixel(x, y);
      if (p[3] == 0)
        ++clear;
      else if (p[3] == 255 && colour_distance(p, core::PLATE_COLOR) == 0)
        ++plate;
      else if (p[3] == 255 && colour_distance(p, core::EXCLUDED_COLOR) == 0)
        ++excluded;
      else
        ++other;
    }
  const double mmpp = core::top_down_mm_per_pixel(x1_bed(), size);
  const double bed_pixels = 256.0 * 256.0 / (mmpp * mmpp);
  EXPECT_NEAR(plate + excluded + other, bed_pixels, 0.02 * bed_pixels);
  EXPECT_NEAR(excluded, 18.0 * 28.0 / (mmpp * mmpp), 0.15 * 18.0 * 28.0 / (mmpp * mmpp));
  EXPECT_GT(clear, 0);         // the border around the plate
  EXPECT_LT(other, 4 * size);  // only the anti-aliased outline
}

TEST(PlateRender, PartsFarOffThePlateOrHugeAreDrawnWithinThePicture) {
  // Projections that overflow an int, or a float, are never converted out of
  // range (the sanitizer build checks that). A part far off the plate leaves
  // the picture as it was; so does one whose size is not even a float.
  const TriangleList brick = brick_2x4();
  TriangleList absurd;
  add_box(absurd, -1e30, -1e30, 0.0, 1e30, 1e30, 1e30);
  const Rgb red{0xC9, 0x1A, 0x09};
  const Image empty = core::render_plate({}, plain_bed());
  for (const PlacedMesh& far : {PlacedMesh{&brick, {0, 3e9, -3e9, 0}, red, {}, {}},
                                PlacedMesh{&brick, {0, 1e12, 128.0, 90}, red, {}, {}},
                                PlacedMesh{&absurd, {0, 128.0, 128.0, 0}, red, {}, {}}}) {
    EXPECT_EQ(core::render_plate({far}, plain_bed()).rgba, empty.rgba);
  }
  // A part a kilometre wide covers the whole plate, edge to edge.
  TriangleList huge;
  add_box(huge, -5e5, -5e5, 0.0, 5e5, 5e5, 1.0);
  const Image covered = core::render_plate({PlacedMesh{&huge, {0, 128.0, 128.0, 0}, red, {}, {}}},
                                           plain_bed(), {256, core::PlateView::TOP_DOWN, 2});
  EXPECT_GT(coverage(covered, red), 0.98 * std::pow(256.0 / core::top_down_mm_per_pixel(plain_bed(), 256), 2));
}

TEST(PlateRender, SlantViewShadesEachSideOfAPart) {
  const TriangleList brick = brick_2x4();
  const Rgb white{0xF2, 0xF3, 0xF2};
  const Image image = core::render_plate({PlacedMesh{&brick, {0, 128.0, 128.0, 0}, white, {}, {}}}, x1_bed());
  ASSERT_EQ(image.width, core::PLATE_PICTURE_SIZE);
  // Top, front and side walls: at least three distinct solid shades of the part.
  std::set<std::array<std::uint8_t, 4>> shades;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const auto p = image.pixel(x, y);
      if (p[3] == 255 && p[0] == p[2] && std::abs(p[1] - p[0]) <= 1 &&
          colour_distance(p, core::PLATE_COLOR) > 30)
        shades.insert(p);
    }
  EXPECT_GE(shades.size(), 3u);
}

// A bed beyond any printer's is refused by the canvas itself: its edges and
// scale would not fit the samples' ints (the sanitizer build checks that).
TEST(PlateRender, CanvasRefusesADamagedBed) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  auto square = [](double lo, double hi) {
    return std::vector<core::Point2>{{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
  };
  const std::string area = "Plate picture: damaged printable area: ";
  const std::string excluded = "Plate picture: damaged excluded area: ";
  const struct {
    const char* what;
    PlateBed bed;
    std::string message;  // empty: drawn
  } cases[] = {
      {"inf", {{{0, 0}, {inf, 0}, {256, 256}, {0, 256}}, {}}, area + "a corner is not a finite number"},
      {"nan", {{{0, 0}, {256, 0}, {256, nan}, {0, 256}}, {}}, area + "a corner is not a finite number"},
      {"1e300", {square(0, 1e300), {}}, area + "the corner 1e+300x0 lies more than 5000 mm from the origin"},
      {"1e-300",
       {square(0, 1e-300), {}},
       area + "it measures 1e-300 x 1e-300 mm (each side must be 1 to 5000 mm)"},
      {"excluded far away",
       {square(0, 256), {{{0, 0}, {-1e19, 0}, {0, 28}}}},
       excluded + "the corner -1e+19x0 lies more than 5000 mm from the origin"},
      {"sound", x1_bed(), ""},
      {"no printable area", {{}, {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      core::PlateCanvas canvas(c.bed, {64, core::PlateView::SLANT, 2});
      EXPECT_EQ(canvas.picture().width, 64);
      EXPECT_EQ(c.message, "") << "drawn";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(PlateRender, PngRoundTripAndBadInput) {
  const TriangleList brick = brick_2x4();
  const Image image =
      core::render_plate({PlacedMesh{&brick, {0, 100.0, 60.0, 90}, {10, 200, 30}, {}, {}}}, x1_bed(), {64});
  const std::string png = core::encode_png(image);
  ASSERT_TRUE(png.starts_with("\x89PNG"));
  const Image back = core::decode_png(png);
  EXPECT_EQ(back.width, 64);
  EXPECT_EQ(back.height, 64);
  EXPECT_EQ(back.rgba, image.rgba);
  EXPECT_THROW(core::decode_png("not a picture"), core::Error);
  EXPECT_THROW(core::decode_png(png.substr(0, png.size() / 2)), core::Error);
}

}  // namespace
}  // namespace tessaloom::test
