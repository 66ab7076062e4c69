// A maxrects packer over the parts' bounding rectangles (best short side fit).
//
// The clearances are folded into the rectangles: every part grows by half the
// gap on each side, so two grown rectangles that do not overlap leave at least
// the gap between the parts; the free area is the printable area less the
// margin, grown back by the same half gap; each excluded area grows by the
// margin and the half gap and starts out as used space.
#include "core/arrange.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

namespace tessaloom::core {

namespace {

// Extra clearance on every side, so that the 4-decimal rounding of the mesh
// and of the written position can never bring two parts under the gap.
constexpr double SLACK = 0.001;

// Rounds a position to 4 decimals, as the transform text carries it.
double round_position(double v) {
  double r = std::round(v * 10000.0) / 10000.0;
  return r == 0.0 ? 0.0 : r;
}

Rect2 grow(const Rect2& r, double by) {
  return {r.min_x - by, r.min_y - by, r.max_x + by, r.max_y + by};
}

Footprint turned(const Footprint& f) {
  return {-f.max_y, f.min_x, -f.min_y, f.max_x};
}

bool overlaps(const Rect2& a, const Rect2& b) {
  return a.min_x < b.max_x && b.min_x < a.max_x && a.min_y < b.max_y && b.min_y < a.max_y;
}

bool contains(const Rect2& outer, const Rect2& inner) {
  return inner.min_x >= outer.min_x && inner.min_y >= outer.min_y && inner.max_x <= outer.max_x &&
         inner.max_y <= outer.max_y;
}

// One plate being filled.
class MaxRects {
 public:
  MaxRects(const Rect2& area, const std::vector<Rect2>& obstacles) {
    if (area.width() > 0 && area.depth() > 0) free_.push_back(area);
    for (const Rect2& o : obstacles) occupy(o);
  }

  // Best position of a w × d rectangle: lower left corner and its score
  // (smaller is better); false when no free rectangle holds it.
  bool find(double w, double d, Point2& at, double& short_side, double& long_side) const {
    bool found = false;
    for (const Rect2& f : free_) {
      if (w > f.width() || d > f.depth()) continue;
      const double left_w = f.width() - w, left_d = f.depth() - d;
      const double s = std::min(left_w, left_d), l = std::max(left_w, left_d);
      // Ties go to the lower, then the more left position, which keeps plates filled from one corner.
      if (!found || s < short_side || (s == short_side && l < long_side) ||
          (s == short_side && l == long_side && (f.min_y < at.y || (f.min_y == at.y && f.min_x < at.x)))) {
        found = true;
        at = {f.min_x, f.min_y};
        short_side = s;
        long_side = l;
      }
    }
    return found;
  }

  void occupy(const Rect2& used) {
    std::vector<Rect2> next;
    next.reserve(free_.size() + 4);
    for (const Rect2& f : free_) {
      if (!overlaps(f, used)) {
        next.push_back(f);
        continue;
      }
      if (used.min_x > f.min_x) next.push_back({f.min_x, f.min_y, used.min_x, f.max_y});
      if (used.max_x < f.max_x) next.push_back({used.max_x, f.min_y, f.max_x, f.max_y});
      if (used.min_y > f.min_y) next.push_back({f.min_x, f.min_y, f.max_x, used.min_y});
      if (used.max_y < f.max_y) next.push_back({f.min_x, used.max_y, f.max_x, f.max_y});
    }
    // Drop every free rectangle that another one contains (the first of equals stays).
    std::vector<Rect2> kept;
    kept.reserve(next.size());
    for (std::size_t i = 0; i < next.size(); ++i) {
      bool inside = false;
      for (std::size_t j = 0; j < next.size() && !inside; ++j) {
        if (i == j || !contains(next[j], next[i])) continue;
        inside = !(next[j] == next[i]) || j < i;
      }
      if (!inside) kept.push_back(next[i]);
    }
    free_ = std::move(kept);
  }

 private:
  std::vector<Rect2> free_;
};

struct Packing {
  Rect2 area;                    // where the grown parts must stay
  std::vector<Rect2> obstacles;  // grown excluded areas
  double grow_by = 0.0;          // half the gap plus the slack
};

// Places part `index` on `plate` if it fits; the placement goes into `out`.
bool try_place(MaxRects& plate, const Packing& p, const Footprint& f, std::size_t index, bool allow_rotation,
               Placement& out) {
  bool found = false;
  Point2 best_at;
  double best_short = 0, best_long = 0;
  bool best_turned = false;
  for (int turn = 0; turn < (allow_rotation ? 2 : 1); ++turn) {
    const Footprint g = grow(turn ? turned(f) : f, p.grow_by);
    Point2 at;
    double s = 0, l = 0;
    if (!plate.find(g.width(), g.depth(), at, s, l)) continue;
    if (!found || s < best_short || (s == best_short && l < best_long)) {
      found = true;
      best_at = at;
      best_short = s;
      best_long = l;
      best_turned = turn == 1;
    }
  }
  if (!found) return false;
  const Footprint g = grow(best_turned ? turned(f) : f, p.grow_by);
  // The origin goes where the grown footprint's corner lands; the slack
  // absorbs the rounding of the written position.
  const double x = best_at.x - g.min_x, y = best_at.y - g.min_y;
  out = {index, round_position(x), round_position(y), best_turned};
  const Rect2 used = {best_at.x, best_at.y, best_at.x + g.width(), best_at.y + g.depth()};
  plate.occupy(grow(used, SLACK / 2));
  return true;
}

}  // namespace

Rect2 bounding_rect(const std::vector<Point2>& polygon) {
  if (polygon.empty()) return {};
  Rect2 r{polygon[0].x, polygon[0].y, polygon[0].x, polygon[0].y};
  for (const Point2& p : polygon) {
    r.min_x = std::min(r.min_x, p.x);
    r.min_y = std::min(r.min_y, p.y);
    r.max_x = std::max(r.max_x, p.x);
    r.max_y = std::max(r.max_y, p.y);
  }
  return r;
}

namespace {

std::string point_text(const Point2& p) {
  return fmt::format("{}x{}", p.x, p.y);
}

// The first corner that is not finite or lies too far out, as a clause.
std::string corners_problem(const std::vector<Point2>& polygon) {
  for (const Point2& p : polygon) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return "a corner is not a finite number";
    if (std::abs(p.x) > MAX_BED_SIDE || std::abs(p.y) > MAX_BED_SIDE)
      return fmt::format("the corner {} lies more than {} mm from the origin", point_text(p), MAX_BED_SIDE);
  }
  return {};
}

}  // namespace

std::string printable_area_problem(const std::vector<Point2>& area) {
  if (std::string problem = corners_problem(area); !problem.empty()) return problem;
  // A closing corner that repeats the first one is no corner of its own.
  std::vector<Point2> corners;
  for (const Point2& p : area)
    if (corners.empty() || !(corners.back() == p)) corners.push_back(p);
  if (corners.size() > 1 && corners.front() == corners.back()) corners.pop_back();
  if (corners.size() < 3) return "it has fewer than 3 corners";
  const Rect2 r = bounding_rect(corners);
  if (!(r.width() >= MIN_BED_SIDE && r.width() <= MAX_BED_SIDE && r.depth() >= MIN_BED_SIDE &&
        r.depth() <= MAX_BED_SIDE))
    return fmt::format("it measures {} x {} mm (each side must be {} to {} mm)", r.width(), r.depth(),
                       MIN_BED_SIDE, MAX_BED_SIDE);
  const std::size_t n = corners.size();
  double twice_area = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = corners[i];
    const Point2& b = corners[(i + 1) % n];
    twice_area += a.x * b.y - b.x * a.y;
  }
  if (!(std::abs(twice_area) > 1e-9 * r.width() * r.depth())) return "it has no area";
  // Convex: every corner turns the same way, and the turns add up to one
  // full turn (a star turns one way too, but twice round).
  const double sense = twice_area > 0 ? 1.0 : -1.0;
  double turned = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = corners[i];
    const Point2& b = corners[(i + 1) % n];
    const Point2& c = corners[(i + 2) % n];
    const double ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
    const double cross = ux * vy - uy * vx, dot = ux * vx + uy * vy;
    // Corners on a straight edge (within rounding) turn by nothing.
    if (cross * sense < -1e-9 * std::hypot(ux, uy) * std::hypot(vx, vy)) return "it is not convex";
    turned += std::atan2(cross * sense, dot);
  }
  if (std::abs(turned - 2 * std::numbers::pi) > 1e-6) return "it is not convex";
  return {};
}

std::string excluded_area_problem(const std::vector<Point2>& area) {
  return corners_problem(area);
}

Rect2 placed_footprint(const Footprint& footprint, const Placement& placement) {
  const Footprint f = placement.rotated ? turned(footprint) : footprint;
  return {f.min_x + placement.x, f.min_y + placement.y, f.max_x + placement.x, f.max_y + placement.y};
}

std::vector<ArrangedPlate> arrange_plates(const std::vector<Footprint>& parts, const PlateBed& bed,
                                          const ArrangeOptions& options) {
  const Rect2 printable = bounding_rect(bed.printable_area);
  Packing packing;
  packing.grow_by = options.gap / 2 + SLACK;
  packing.area = grow(grow(printable, -(options.margin + SLACK)), packing.grow_by);
  for (const auto& excluded : bed.excluded_areas) {
    if (excluded.empty()) continue;
    packing.obstacles.push_back(grow(bounding_rect(excluded), options.margin + SLACK + packing.grow_by));
  }
  const std::size_t max_parts = std::max<std::size_t>(options.max_parts, 1);

  // Largest first: the longer side, then the shorter one, then the order given.
  std::vector<std::size_t> order(parts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto sides = [&](std::size_t i) {
    const double w = parts[i].width(), d = parts[i].depth();
    return std::pair{std::max(w, d), std::min(w, d)};
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sides(a) > sides(b); });

  std::vector<ArrangedPlate> plates;
  std::vector<std::size_t> remaining;
  const MaxRects empty_plate(packing.area, packing.obstacles);
  for (std::size_t i : order) {
    MaxRects trial = empty_plate;
    Placement unused;
    if (try_place(trial, packing, parts[i], i, options.allow_rotation, unused)) {
      remaining.push_back(i);
      continue;
    }
    const Footprint& f = parts[i];
    const double cx = (printable.min_x + printable.max_x) / 2, cy = (printable.min_y + printable.max_y) / 2;
    ArrangedPlate alone;
    alone.oversize = true;
    alone.placements.push_back({i, round_position(cx - (f.min_x + f.max_x) / 2),
                                round_position(cy - (f.min_y + f.max_y) / 2), false});
    plates.push_back(std::move(alone));
  }

  while (!remaining.empty()) {
    MaxRects plate = empty_plate;
    ArrangedPlate arranged;
    std::vector<std::size_t> later;
    for (std::size_t i : remaining) {
      Placement placed;
      if (arranged.placements.size() < max_parts &&
          try_place(plate, packing, parts[i], i, options.allow_rotation, placed)) {
        arranged.placements.push_back(placed);
      } else {
        later.push_back(i);
      }
    }
    plates.push_back(std::move(arranged));
    remaining = std::move(later);
  }
  return plates;
}

}  // namespace tessaloom::core
