// The plate arranger: every part placed once, a gap between parts, a margin
// inside the printable area, clear of excluded areas; plates filled by fit,
// each plate's parts a compact group in its middle; long parts turned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "core/geometry/arrange.h"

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

// The footprint as placed, worked out from the corners (independently of the
// arranger's own helper). Turned counter-clockwise: quarter turns exactly,
// other angles by their cosine and sine as the project writes them, to 4
// decimals (`exact`: not rounded).
Rect2 placed(const Footprint& f, const core::Placement& p, bool exact = false) {
  const int a = (p.angle % 360 + 360) % 360;
  const double pi = std::acos(-1.0);
  auto written = [&](double v) { return exact ? v : std::round(v * 1e4) / 1e4; };
  const double c = a == 0 ? 1 : a == 180 ? -1 : a % 90 == 0 ? 0 : written(std::cos(a * pi / 180));
  const double s = a == 90 ? 1 : a == 270 ? -1 : a % 90 == 0 ? 0 : written(std::sin(a * pi / 180));
  double xs[4] = {f.min_x, f.max_x, f.max_x, f.min_x}, ys[4] = {f.min_y, f.min_y, f.max_y, f.max_y};
  Rect2 r{1e300, 1e300, -1e300, -1e300};
  for (int k = 0; k < 4; ++k) {
    double x = c * xs[k] - s * ys[k], y = s * xs[k] + c * ys[k];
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

// How far apart two rectangles are along the axis that parts them most.
double apart(const Rect2& a, const Rect2& b) {
  return std::max({0.0, a.min_x - b.max_x, b.min_x - a.max_x, a.min_y - b.max_y, b.min_y - a.max_y});
}

// The bounding box of a plate's footprints as placed.
Rect2 group_box(const std::vector<Footprint>& parts, const ArrangedPlate& plate) {
  Rect2 g{1e300, 1e300, -1e300, -1e300};
  for (const auto& p : plate.placements) {
    const Rect2 r = placed(parts[p.part], p);
    g = {std::min(g.min_x, r.min_x), std::min(g.min_y, r.min_y), std::max(g.max_x, r.max_x),
         std::max(g.max_y, r.max_y)};
  }
  return g;
}

Rect2 moved(const Rect2& r, double dx, double dy) {
  return {r.min_x + dx, r.min_y + dy, r.max_x + dx, r.max_y + dy};
}

// Every rule of a finished arrangement; failures name the plate and part.
// A plate's parts that could stand centred on the bed must stand centred
// within 1 mm: they could where they would keep the margin from the edge and
// a gap more from the excluded areas along X or Y (as the arranger keeps
// them), with a hundredth of a millimetre to spare.
void check_plates(const std::vector<Footprint>& parts, const PlateBed& bed,
                  const std::vector<ArrangedPlate>& plates, double gap = core::ARRANGE_GAP,
                  double margin = core::ARRANGE_MARGIN, std::size_t max_parts = 0) {
  const Rect2 area = core::bounding_rect(bed.printable_area);
  const double cx = (area.min_x + area.max_x) / 2, cy = (area.min_y + area.max_y) / 2;
  std::multiset<std::size_t> seen;
  for (std::size_t p = 0; p < plates.size(); ++p) {
    const auto& plate = plates[p].placements;
    EXPECT_FALSE(plate.empty()) << "plate " << p;
    if (max_parts != 0) {
      EXPECT_LE(plate.size(), max_parts) << "plate " << p;
    }
    if (plates[p].oversize) {
      ASSERT_EQ(plate.size(), 1u) << "plate " << p;
      EXPECT_EQ(plate[0].angle, 0) << "plate " << p;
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
        EXPECT_GE(distance(r, core::bounding_rect(ex)), margin) << "plate " << p << " part " << plate[i].part;
      }
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_GE(distance(r, placed(parts[plate[j].part], plate[j])), gap)
            << "plate " << p << " parts " << plate[j].part << ", " << plate[i].part;
      }
    }
    if (plates[p].oversize) continue;
    const Rect2 g = group_box(parts, plates[p]);
    const double dx = cx - (g.min_x + g.max_x) / 2, dy = cy - (g.min_y + g.max_y) / 2;
    bool could = true;
    for (const auto& placement : plate) {
      const Rect2 r = moved(placed(parts[placement.part], placement), dx, dy);
      could = could && r.min_x >= area.min_x + margin + 0.01 && r.min_y >= area.min_y + margin + 0.01 &&
              r.max_x <= area.max_x - margin - 0.01 && r.max_y <= area.max_y - margin - 0.01;
      for (const auto& ex : bed.excluded_areas)
        could = could && apart(r, core::bounding_rect(ex)) >= margin + gap + 0.01;
    }
    if (could) {
      EXPECT_LE(std::abs(dx), 1.0) << "plate " << p << " not centred";
      EXPECT_LE(std::abs(dy), 1.0) << "plate " << p << " not centred";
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
    std::size_t max_parts = 0;
  };
  std::vector<Footprint> mixed = many(12, centred(31.8, 15.8));  // 2x4 bricks
  for (auto f : many(20, centred(7.8, 7.8))) mixed.push_back(f);
  mixed.push_back(centred(63.8, 63.8));
  mixed.push_back(centred(15.8, 127.8));  // a 2x16 plate
  const std::vector<Case> cases = {
      {"forty 2x4 bricks fill one plate", many(40, centred(31.8, 15.8)), x1_bed(), {40}, {false}},
      {"three hundred 1x1 bricks share one plate", many(300, centred(7.8, 7.8)), x1_bed(), {300}, {false}},
      {"a plate as full as it gets, the rest on the next",
       many(500, centred(7.8, 7.8)),
       x1_bed(),
       {435, 65},
       {false, false}},
      {"at most max_parts a plate",
       many(60, centred(7.8, 7.8)),
       x1_bed(),
       {25, 25, 10},
       {false, false, false},
       25},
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
    core::ArrangeOptions options;
    options.max_parts = c.max_parts;
    auto plates = core::arrange_plates(c.parts, c.bed, options);
    check_plates(c.parts, c.bed, plates, core::ARRANGE_GAP, core::ARRANGE_MARGIN, c.max_parts);
    EXPECT_EQ(plate_sizes(plates), c.sizes);
    std::vector<bool> oversize;
    for (const auto& p : plates) oversize.push_back(p.oversize);
    EXPECT_EQ(oversize, c.oversize);
    EXPECT_EQ(core::arrange_plates(c.parts, c.bed, options), plates) << "not deterministic";
  }
}

// A plate's parts stand together in the middle of the bed: a group of about
// the bed's proportions (not a row along an edge), centred, or pressed as
// near the centre as an excluded area lets it.
TEST(Arrange, GroupCompactInTheMiddle) {
  struct Case {
    const char* what;
    std::vector<Footprint> parts;
    PlateBed bed;
    double max_share;  // of the bed's area the group's bounding box may take
    Point2 centre;     // where the group's bounding box is centred
  };
  std::vector<Footprint> mixed = many(40, centred(7.8, 7.8));
  for (auto f : many(30, centred(15.8, 15.8))) mixed.push_back(f);
  for (auto f : many(10, centred(31.8, 15.8))) mixed.push_back(f);
  // Strips 30 mm wide along an edge of a 100 mm bed: a part keeps the margin
  // and a gap from them, so it stands 37 mm from that edge at the least.
  const PlateBed left_strip = rect_bed(100, 100, {{{0, 0}, {30, 0}, {30, 100}, {0, 100}}});
  const PlateBed right_strip = rect_bed(100, 100, {{{70, 0}, {100, 0}, {100, 100}, {70, 100}}});
  const PlateBed top_strip = rect_bed(100, 100, {{{0, 70}, {100, 70}, {100, 100}, {0, 100}}});
  const std::vector<Case> cases = {
      {"ten 2x4 bricks on a plain bed", many(10, centred(31.8, 15.8)), rect_bed(256, 256), 0.2, {128, 128}},
      {"ten 2x4 bricks on the X1 bed", many(10, centred(31.8, 15.8)), x1_bed(), 0.2, {128, 128}},
      {"one brick on the X1 bed", {centred(31.8, 15.8)}, x1_bed(), 0.01, {128, 128}},
      {"eighty bricks of three sizes", mixed, x1_bed(), 0.45, {128, 128}},
      {"ten 2x4 bricks on a wide bed", many(10, centred(31.8, 15.8)), rect_bed(300, 150), 0.3, {150, 75}},
      {"against an excluded strip on the left", {centred(50, 20)}, left_strip, 0.2, {62, 50}},
      {"against an excluded strip on the right", {centred(50, 20)}, right_strip, 0.2, {38, 50}},
      {"against an excluded strip along the top", {centred(40, 40)}, top_strip, 0.2, {50, 43}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plates = core::arrange_plates(c.parts, c.bed);
    check_plates(c.parts, c.bed, plates);
    ASSERT_EQ(plates.size(), 1u);
    const Rect2 g = group_box(c.parts, plates[0]);
    EXPECT_NEAR((g.min_x + g.max_x) / 2, c.centre.x, 1.0);
    EXPECT_NEAR((g.min_y + g.max_y) / 2, c.centre.y, 1.0);
    const Rect2 bed = core::bounding_rect(c.bed.printable_area);
    EXPECT_LE(g.width() * g.depth(), c.max_share * bed.width() * bed.depth());
    if (c.parts.size() > 1) {
      // Of the bed's proportions within a factor of two either way.
      const double proportions = (g.width() / g.depth()) / (bed.width() / bed.depth());
      EXPECT_LE(proportions, 2.0);
      EXPECT_GE(proportions, 0.5);
    }
  }
}

// A part turns by a quarter where only that fits, and not where it need not;
// a part too long for either turns by the smallest angle that fits.
TEST(Arrange, TurnsWhereItFitsBetter) {
  struct Case {
    const char* what;
    Footprint part;
    PlateBed bed;
    bool allow_rotation;
    int angle;
    bool oversize;
  };
  const PlateBed small = rect_bed(100, 50);   // 94 x 44 inside the margin
  const PlateBed large = rect_bed(256, 256);  // 250 x 250 inside the margin
  const std::vector<Case> cases = {
      {"lies along the bed already", Footprint{0, 0, 90, 40}, small, true, 0, false},
      {"fits only turned", Footprint{0, 0, 40, 90}, small, true, 90, false},
      {"fits only turned, turning not allowed", Footprint{0, 0, 40, 90}, small, false, 0, true},
      // Across the plate at 40°: 300 cos 40° + 20 sin 40° = 242.7 mm, and the
      // gap round it, in 250 mm; at 35° it would take 257.2 mm.
      {"300 mm long: turned 40°", centred(300, 20), large, true, 40, false},
      {"300 mm long, off its origin, lying the other way", Footprint{-5, -290, 15, 10}, large, true, 40,
       false},
      {"300 mm long, turning not allowed", centred(300, 20), large, false, 0, true},
      // At 45°, the best it gets, it still takes (400 + 20) cos 45° = 297 mm.
      {"400 mm long fits at no angle", centred(400, 20), large, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::ArrangeOptions options;
    options.allow_rotation = c.allow_rotation;
    auto plates = core::arrange_plates({c.part}, c.bed, options);
    ASSERT_EQ(plates.size(), 1u);
    EXPECT_EQ(plates[0].oversize, c.oversize);
    EXPECT_EQ(plates[0].placements[0].angle, c.angle);
    check_plates({c.part}, c.bed, plates);
  }
}

// Long parts share a plate with others, at their angle, every rule kept (at
// 35° the cosine and sine as written are both larger than the exact ones).
TEST(Arrange, TurnedPartsAmongOthers) {
  std::vector<Footprint> parts = many(2, centred(290, 20));
  for (auto f : many(30, centred(15.8, 15.8))) parts.push_back(f);
  parts.push_back(centred(400, 20));
  auto plates = core::arrange_plates(parts, x1_bed());
  check_plates(parts, x1_bed(), plates);
  std::vector<int> angles;
  for (const auto& plate : plates)
    for (const auto& p : plate.placements)
      if (parts[p.part].width() > 256) angles.push_back(plate.oversize ? -1 : p.angle);
  EXPECT_EQ(angles, (std::vector<int>{-1, 35, 35}));
  EXPECT_EQ(plate_sizes(plates), (std::vector<std::size_t>{1, 24, 8}));
}

// Turns are exact for quarter turns, counter-clockwise, any whole angle.
TEST(Arrange, TurnOfAnAngle) {
  struct Case {
    int angle;
    core::Turn turn;
  };
  const double h = std::sqrt(0.5);
  const std::vector<Case> cases = {{0, {1, 0}},
                                   {90, {0, 1}},
                                   {180, {-1, 0}},
                                   {270, {0, -1}},
                                   {-90, {0, -1}},
                                   {450, {0, 1}},
                                   {-720, {1, 0}},
                                   {45, {h, h}},
                                   {-45, {h, -h}},
                                   {135, {-h, h}},
                                   {30, {std::sqrt(0.75), 0.5}}};
  const Footprint f{1, 2, 11, 6};  // 10 x 4, off its origin
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    const core::Turn t = core::turn_of(c.angle);
    if (c.angle % 90 == 0) {
      EXPECT_EQ(t, c.turn);
      EXPECT_EQ(core::placed_footprint(f, {0, 100, 200, c.angle}), placed(f, {0, 100, 200, c.angle}));
    } else {
      EXPECT_NEAR(t.c, c.turn.c, 1e-12);
      EXPECT_NEAR(t.s, c.turn.s, 1e-12);
      const Rect2 got = core::placed_footprint(f, {0, 100, 200, c.angle});
      const Rect2 want = placed(f, {0, 100, 200, c.angle}, true);
      EXPECT_NEAR(got.min_x, want.min_x, 1e-9);
      EXPECT_NEAR(got.min_y, want.min_y, 1e-9);
      EXPECT_NEAR(got.max_x, want.max_x, 1e-9);
      EXPECT_NEAR(got.max_y, want.max_y, 1e-9);
    }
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
