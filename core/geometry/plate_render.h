// Plate pictures: a small software renderer that draws a plate's parts as
// they are placed (z-buffered triangles, flat shading with a fixed light,
// supersampled edges) on the plate's outline, and PNG coding through libpng.
// No GPU and no windowing library, so the CLI and the tests draw the same
// pictures as the window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/geometry/arrange.h"
#include "core/geometry/stl_mesh.h"

namespace tessaloom::core {

// Sizes of the pictures the slicers keep in a project, in pixels a side.
inline constexpr int PLATE_PICTURE_SIZE = 512;
inline constexpr int PLATE_PICTURE_SMALL_SIZE = 128;

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  bool operator==(const Rgb&) const = default;
};

// Colour of the printable area and of the printer's excluded areas.
inline constexpr Rgb PLATE_COLOR{206, 210, 214};
inline constexpr Rgb EXCLUDED_COLOR{150, 154, 160};

// One part on the plate: its mesh, as a list of triangles (`mesh`) or as
// shared corners and the faces that index them (`vertices`, `faces`), moved
// by `shift` to where the project writes it (centred on X and Y, standing on
// Z = 0), and where the arranger put it on the bed.
struct PlacedMesh {
  const TriangleList* mesh = nullptr;
  Placement placement;
  Rgb color;
  Vertex shift;
  const std::vector<Vertex>* vertices = nullptr;
  const std::vector<std::array<std::uint32_t, 3>>* faces = nullptr;
};

enum class PlateView {
  TOP_DOWN,  // straight down: footprints at their true proportions
  SLANT,     // from the front and above, as the slicers show plates
};

// Straight RGBA pixels, rows from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  std::array<std::uint8_t, 4> pixel(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

struct RenderOptions {
  int size = PLATE_PICTURE_SIZE;  // square picture
  PlateView view = PlateView::SLANT;
  // Samples per pixel along each axis. 2×2 smooths the edges as well as 3×3
  // does to the eye at 512 px, for less than half the memory and fill work.
  int supersample = 2;
};

// A plate picture being drawn, one part at a time, so parts can be drawn while
// their meshes are in hand (and dropped right after). The plate and its
// excluded areas are drawn at construction. One canvas is for one thread at a
// time; separate canvases may be drawn on at once.
class PlateCanvas {
 public:
  // Throws Error when the size or the supersampling is not positive, and
  // "Plate picture: damaged printable area: {why}" (or "… excluded area: …")
  // for a bed that printable_area_problem() or excluded_area_problem()
  // refuses. An empty printable area is the 256 mm square.
  explicit PlateCanvas(const PlateBed& bed, const RenderOptions& options = {});

  // Draws the triangles of one part, flat-shaded in its colour, z-buffered.
  // Parts sticking out of the plate are drawn too (cut at the picture's edge).
  void draw(const PlacedMesh& part);

  // draw() in steps, so that the parts of one plate can be drawn on several
  // threads, and a part that comes many times is drawn once. A tile is a part
  // drawn on its own: its samples' brightness and depth. The drawing is the
  // work, and only reads the canvas (any number at once); putting a tile on
  // the canvas is quick (one at a time) and gives it its colour.
  struct Tile {
    int x0 = 0, y0 = 0, width = 0, height = 0;  // in samples
    std::vector<std::uint16_t> light;           // brightness in 256ths
    std::vector<float> depth;                   // toward the viewer; -inf where the part is not
    bool too_large = false;                     // draw_alone declined: draw it in place
  };
  // The part at this canvas's view and scale but not at its place: its own
  // origin at sample (0, 0) and depth 0, so one tile serves every copy of the
  // part (same mesh, shift and turn) on every canvas of the same bed and
  // options. A part larger than the picture is declined (too_large).
  Tile draw_alone(const PlacedMesh& part) const { return draw_part(part, true); }
  // Puts a tile from draw_alone where `placement` puts the part, to the
  // nearest sample, in `colour`.
  void put(const Tile& alone, const Placement& placement, Rgb color);
  // The part drawn at its place, cut at the picture's edge (for a part too
  // large to be drawn alone), and merge() to put it on the canvas.
  Tile draw_tile(const PlacedMesh& part) const { return draw_part(part, false); }
  void merge(const Tile& tile, Rgb color) { merge(tile, color, 0, 0, 0.0f); }

  // The picture at options.size: the samples of each pixel averaged. Outside
  // the plate it is transparent.
  Image picture() const;

  // Starts again on the empty plate (the same bed and view), keeping the
  // buffers, so one canvas can serve plate after plate without fresh memory.
  void clear();

 private:
  void two_by_two(Image& out) const;  // picture() for 2x2 samples
  Tile draw_part(const PlacedMesh& part, bool alone) const;
  // Puts `tile` on the canvas moved by (dx, dy) samples, nearer by dz.
  void merge(const Tile& tile, Rgb color, int dx, int dy, float dz);
  struct Camera {
    double cos_t = 1.0;
    double sin_t = 0.0;
    double scale = 1.0;  // samples per mm
    double u0 = 0.0;     // world u at sample x = 0
    double v0 = 0.0;     // world v at sample y = 0 (top)
  };
  void fill_rect(const Rect2& r, Rgb color);

  RenderOptions options_;
  PlateBed bed_;
  Camera camera_;
  int samples_ = 0;                    // samples a side
  std::vector<std::uint32_t> color_;  // RGBA, R in the low byte
  std::vector<float> depth_;
};

// Draws `parts` on `bed` (its printable area and excluded areas) in one go.
Image render_plate(const std::vector<PlacedMesh>& parts, const PlateBed& bed,
                   const RenderOptions& options = {});

// Box-filtered copy at `size`×`size` (for the small picture from the large one).
Image downscale(const Image& image, int size);

// Millimetres per pixel of a TOP_DOWN picture of `bed` at `size` pixels, and
// the bed's printable rectangle's top-left corner in pixels; for checks.
double top_down_mm_per_pixel(const PlateBed& bed, int size);

// PNG coding. Both throw Error with a readable cause. Encoding favours speed
// (zlib level 1): a picture is drawn for every plate of every project.
std::string encode_png(const Image& image);
Image decode_png(std::string_view bytes);

// "RRGGBB" or "#RRGGBB" (any case); grey for anything else.
Rgb parse_hex_color(std::string_view hex);

}  // namespace tessaloom::core
