// The plate arranger: every part placed once, a gap between parts, a margin
// inside the printable area, clear of excluded areas; plates by fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "core/arrange.h"

namespace tessaloom::test {
namespace {

using core::ArrangedPlate;
using core::Footprint;
using core::PlateBed;
using core::Point2;
using core::Rect2;

PlateBed rect_bed(double w, double d, std::vector<std::vector<Point2>> excluded = {}) {
  return PlateBed{{{0, 0}, {w, 0}, {w, d}, {0, d}}, std::move(excluded)};
}

// The X1 Carbon's bed: 256 mm square, its corner at the origin kept clear.
PlateBed x1_bed() {
  return rect_bed(256, 256, {{{0, 0}, {18, 0}, {18, 28}, {0, 28}}});
}

// A footprint centred on the origin, as the part models are written.
Footprint centred(double w, double d) {
  return {-w / 2, -d / 2, w / 2, d / 2};
}

std::vector<Footprint> many(int n, Footprint f) {
  return std::vector<Footprint>(static_cast<std::size_t>(n), f);
}

// The footprint as placed, worked out from the corners (independently of the arranger's own helper).
Rect2 placed(const Footprint& f, const core::Placement& p) {
  double xs[4] = {f.min_x, f.max_x, f.max_x, f.min_x}, ys[4] = {f.min_y, f.min_y, f.max_y, f.max_y};
  Rect2 r{1e300, 1e300, -1e300, -1e300};
  for (int k = 0; k < 4; ++k) {
    // A quarter turn counter-clockwise: (x, y) -> (-y, x).
    double x = p.rotated ? -ys[k] : xs[k], y = p.rotated ? xs[k] : ys[k];
    r.min_x = std::min(r.min_x, x + p.x);
    r.max_x = std::max(r.max_x, x + p.x);
    r.min_y = std::min(r.min_y, y + p.y);
    r.max_y = std::max(r.max_y, y + p.y);
  }
  return r;
}

double distance(const Rect2& a, const Rect2& b) {
  double dx = std::max({0.0, a.min_x - b.max_x, b.min_x - a.max_x});
  double dy = std::max({0.0, a.min_y - b.max_y, b.min_y - a.max_y});
  return std::hypot(dx, dy);
}

// Every rule of a finished arrangement; failures name the plate and part.
void check_plates(const std::vector<Footprint>& parts, const PlateBed& bed,
                  const std::vector<ArrangedPlate>& plates, double gap = core::ARRANGE_GAP,
                  double margin = core::ARRANGE_MARGIN) {
  const Rect2 area = core::bounding_rect(bed.printable_area);
  std::multiset<std::size_t> seen;
  for (std::size_t p = 0; p < plates.size(); ++p) {
    const auto& plate = plates[p].placements;
    EXPECT_FALSE(plate.empty()) << "plate " << p;
    EXPECT_LE(plate.size(), core::ARRANGE_MAX_PARTS) << "plate " << p;
    if (plates[p].oversize) {
      ASSERT_EQ(plate.size(), 1u) << "plate " << p;
      Rect2 r = placed(parts[plate[0].part], plate[0]);
      EXPECT_NEAR(r.min_x + r.max_x, area.min_x + area.max_x, 1e-3) << "oversize part not centred";
      EXPECT_NEAR(r.min_y + r.max_y, area.min_y + area.max_y, 1e-3) << "oversize part not centred";
    }
    for (std::size_t i = 0; i < plate.size(); ++i) {
      seen.insert(plate[i].part);
      if (plates[p].oversize) continue;
      Rect2 r = placed(parts[plate[i].part], plate[i]);
      EXPECT_GE(r.min_x, area.min_x + margin) << "plate " << p << " part " << plate[i].part;
      EXPECT_GE(r.min_y, area.min_y + margin) << "plate " << p << " part " << plate[i].part;
      EXPECT_LE(r.max_x, area.max_x - margin) << "plate " << p << " part " << plate[i].part;
      EXPECT_LE(r.max_y, area.max_y - margin) << "plate " << p << " part " << plate[i].part;
      for (const auto& ex : bed.excluded_areas) {
        EXPECT_GT(distance(r, core::bounding_rect(ex)), 0.0) << "plate " << p << " part " << plate[i].part;
      }
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_GE(distance(r, placed(parts[plate[j].part], plate[j])), gap)
            << "plate " << p << " parts " << plate[j].part << ", " << plate[i].part;
      }
    }
  }
  std::multiset<std::size_t> all;
  for (std::size_t i = 0; i < parts.size(); ++i) all.insert(i);
  EXPECT_EQ(seen, all) << "every part exactly once";
}

std::vector<std::size_t> plate_sizes(const std::vector<ArrangedPlate>& plates) {
  std::vector<std::size_t> out;
  for (const auto& p : plates) out.push_back(p.placements.size());
  return out;
}

TEST(Arrange, PlatesByFit) {
  struct Case {
    const char* what;
    std::vector<Footprint> parts;
    PlateBed bed;
    std::vector<std::size_t> sizes;  // parts per plate, in plate order
    std::vector<bool> oversize;      // per plate
  };
  std::vector<Footprint> mixed = many(12, centred(31.8, 15.8));  // 2x4 bricks
  for (auto f : many(20, centred(7.8, 7.8))) mixed.push_back(f);
  mixed.push_back(centred(63.8, 63.8));
  mixed.push_back(centred(15.8, 127.8));  // a 2x16 plate
  const std::vector<Case> cases = {
      {"forty 2x4 bricks fill one plate", many(40, centred(31.8, 15.8)), x1_bed(), {40}, {false}},
      {"a plate holds 40 parts at most", many(41, centred(7.8, 7.8)), x1_bed(), {40, 1}, {false, false}},
      {"sixty 1x1 bricks", many(60, centred(7.8, 7.8)), x1_bed(), {40, 20}, {false, false}},
      // Twelve standing side by side, six lying above them: 18 a plate.
      {"2x16 plates", many(40, centred(15.8, 127.8)), x1_bed(), {18, 18, 4}, {false, false, false}},
      {"1x16 plates", many(40, centred(7.8, 127.8)), x1_bed(), {30, 10}, {false, false}},
      {"mixed sizes share a plate", mixed, x1_bed(), {34}, {false}},
      {"a footprint off its origin", many(3, Footprint{10, 20, 40, 35}), x1_bed(), {3}, {false}},
      {"a 32x32 baseplate is oversize and comes first",
       {centred(7.8, 7.8), centred(255.8, 255.8)},
       x1_bed(),
       {1, 1},
       {true, false}},
      {"too large beside the excluded corner", {centred(245, 245)}, x1_bed(), {1}, {true}},
      {"beside the excluded corner it still fits", {centred(230, 200)}, x1_bed(), {1}, {false}},
      {"no printable area: every part oversize", many(2, centred(5, 5)), PlateBed{}, {1, 1}, {true, true}},
      {"no parts", {}, x1_bed(), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plates = core::arrange_plates(c.parts, c.bed);
    check_plates(c.parts, c.bed, plates);
    EXPECT_EQ(plate_sizes(plates), c.sizes);
    std::vector<bool> oversize;
    for (const auto& p : plates) oversize.push_back(p.oversize);
    EXPECT_EQ(oversize, c.oversize);
    EXPECT_EQ(core::arrange_plates(c.parts, c.bed), plates) << "not deterministic";
  }
}

// A part turns by a quarter where only that fits, and not where it need not.
TEST(Arrange, TurnsWhereItFitsBetter) {
  struct Case {
    const char* what;
    Footprint part;
    bool allow_rotation;
    bool rotated;
    bool oversize;
  };
  const PlateBed bed = rect_bed(100, 50);  // 94 x 44 inside the margin
  const std::vector<Case> cases = {
      {"lies along the bed already", Footprint{0, 0, 90, 40}, true, false, false},
      {"fits only turned", Footprint{0, 0, 40, 90}, true, true, false},
      {"fits only turned, turning not allowed", Footprint{0, 0, 40, 90}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::ArrangeOptions options;
    options.allow_rotation = c.allow_rotation;
    auto plates = core::arrange_plates({c.part}, bed, options);
    ASSERT_EQ(plates.size(), 1u);
    EXPECT_EQ(plates[0].oversize, c.oversize);
    EXPECT_EQ(plates[0].placements[0].rotated, c.rotated);
    check_plates({c.part}, bed, plates);
  }
}

// Other gaps and margins are kept as given.
TEST(Arrange, GapAndMarginAsGiven) {
  for (double gap : {0.5, 4.0, 10.0}) {
    for (double margin : {0.0, 3.0, 12.0}) {
      SCOPED_TRACE("gap " + std::to_string(gap) + " margin " + std::to_string(margin));
      core::ArrangeOptions options;
      options.gap = gap;
      options.margin = margin;
      auto parts = many(50, centred(20, 9));
      auto plates = core::arrange_plates(parts, x1_bed(), options);
      check_plates(parts, x1_bed(), plates, gap, margin);
    }
  }
}

}  // namespace
}  // namespace tessaloom::test
