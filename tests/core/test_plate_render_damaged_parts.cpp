// Plate pictures of damaged parts: numbers past what a float holds must not
// turn into a brightness made from NaN (undefined behaviour; black where it
// happened to run).
#include <gtest/gtest.h>

#include "core/geometry/plate_render.h"

namespace tessaloom::test {
namespace {

using core::Image;
using core::PlacedMesh;
using core::Rgb;
using core::TriangleList;
using core::Vertex;

TEST(PlateRenderDamagedParts, FaceWithANormalTooLongForAFloatIsLitAsFacingUp) {
  // Seen from above, the corner 10^300 mm up is infinitely near, so the
  // face's normal has x = +inf and y = -inf: lit by the light from above and
  // the front right, that is inf - inf. The face is small, a sample or two at
  // this scale, where its depth is worked out sample by sample and comes out
  // infinite, so it is drawn; moved by fractions of a sample, it is drawn on
  // some sample whatever the rounding.
  const TriangleList face = {{Vertex{0, 0, 0}, Vertex{6, -1.5, 0}, Vertex{0, 6, 1e300}}};
  const Rgb color{200, 30, 30};
  const core::PlateBed bed{{{0, 0}, {256, 0}, {256, 256}, {0, 256}}, {}};
  int exact = 0, black = 0;
  for (double dx = 0; dx < 4.5; dx += 0.5)
    for (double dy = 0; dy < 4.5; dy += 0.5) {
      const PlacedMesh part{&face, {0, 128.0, 128.0, 0}, color, {dx, dy, 0}, {}};
      const Image image = core::render_plate({part}, bed, {64, core::PlateView::TOP_DOWN, 1});
      for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
          const auto p = image.pixel(x, y);
          if (p[0] == color.r && p[1] == color.g && p[2] == color.b) ++exact;
          if (p[3] == 255 && p[0] + p[1] + p[2] == 0) ++black;
        }
    }
  // A face lit as if facing up shows the filament colour itself.
  EXPECT_GT(exact, 0);
  EXPECT_EQ(black, 0);
}

}  // namespace
}  // namespace tessaloom::test
