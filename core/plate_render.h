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

#include "arrange.h"
#include "stl_mesh.h"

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
inline constexpr Rgb PLATE_COLOUR{206, 210, 214};
inline constexpr Rgb EXCLUDED_COLOUR{150, 154, 160};

// One part on the plate: its mesh as the project writes it (centred on X and
// Y, standing on Z = 0) and where the arranger put it on the bed.
struct PlacedMesh {
  const TriangleList* mesh = nullptr;
  Placement placement;
  Rgb colour;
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
  int supersample = 3;  // samples per pixel along each axis
};

// Draws `parts` on `bed` (its printable area and excluded areas). Outside the
// plate the picture is transparent. Parts sticking out of the plate are drawn
// too (and may be cut at the picture's edge).
Image render_plate(const std::vector<PlacedMesh>& parts, const PlateBed& bed,
                   const RenderOptions& options = {});

// Box-filtered copy at `size`×`size` (for the small picture from the large one).
Image downscale(const Image& image, int size);

// Millimetres per pixel of a TOP_DOWN picture of `bed` at `size` pixels, and
// the bed's printable rectangle's top-left corner in pixels; for checks.
double top_down_mm_per_pixel(const PlateBed& bed, int size);

// PNG coding. Both throw Error with a readable cause.
std::string encode_png(const Image& image);
Image decode_png(std::string_view bytes);

// "RRGGBB" or "#RRGGBB" (any case); grey for anything else.
Rgb parse_hex_colour(std::string_view hex);

}  // namespace tessaloom::core
