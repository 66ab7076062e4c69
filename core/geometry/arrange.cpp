// A maxrects packer over the parts' bounding rectangles (best short side fit),
// twice a plate: the first round decides which parts go on it, filling the
// whole printable area from one corner; the second packs just those parts
// into the smallest region centred on the bed that takes them all (found by
// halving), and the group is then moved until its bounding box is centred,
// or as near the centre as the excluded areas let it come.
//
// The clearances are folded into the rectangles: every part grows by half the
// gap on each side, so two grown rectangles that do not overlap leave at least
// the gap between the parts; the free area is the printable area less the
// margin, grown back by the same half gap; each excluded area grows by the
// margin and the half gap and starts out as used space. A part turned by
// other than a quarter turn takes the bounding rectangle of its turned
// footprint.
#include "core/geometry/arrange.h"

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
// The entries of a turn other than 0 and ±1 are written to 4 decimals: a
// corner (x, y) of the part lands up to this much times |x| + |y| away from
// where the exact turn puts it, on each axis.
constexpr double TURN_ROUNDING = 0.5e-4;

// Rounds a position to 4 decimals, as the transform text carries it.
double round_position(double v) {
  double r = std::round(v * 10000.0) / 10000.0;
  return r == 0.0 ? 0.0 : r;
}

Rect2 grow(const Rect2& r, double by) {
  return {r.min_x - by, r.min_y - by, r.max_x + by, r.max_y + by};
}

// The bounding rectangle of `f` turned; products with 0 and ±1 are exact, so
// a quarter turn gives the turned rectangle itself.
Rect2 turned(const Footprint& f, const Turn& t) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  Rect2 r{inf, inf, -inf, -inf};
  for (const double x : {f.min_x, f.max_x})
    for (const double y : {f.min_y, f.max_y}) {
      const double tx = t.c * x - t.s * y, ty = t.s * x + t.c * y;
      r.min_x = std::min(r.min_x, tx);
      r.min_y = std::min(r.min_y, ty);
      r.max_x = std::max(r.max_x, tx);
      r.max_y = std::max(r.max_y, ty);
    }
  return r;
}

bool overlaps(const Rect2& a, const Rect2& b) {
  return a.min_x < b.max_x && b.min_x < a.max_x && a.min_y < b.max_y && b.min_y < a.max_y;
}

bool contains(const Rect2& outer, const Rect2& inner) {
  return inner.min_x >= outer.min_x && inner.min_y >= outer.min_y && inner.max_x <= outer.max_x &&
         inner.max_y <= outer.max_y;
}

// One plate (or one region of it) being filled.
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
    // The free rectangles the used one cuts into are split into what is left
    // of them on each side.
    split_.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < free_.size(); ++i) {
      const Rect2 f = free_[i];
      if (!overlaps(f, used)) {
        free_[kept++] = f;
        continue;
      }
      if (used.min_x > f.min_x) split_.push_back({f.min_x, f.min_y, used.min_x, f.max_y});
      if (used.max_x < f.max_x) split_.push_back({used.max_x, f.min_y, f.max_x, f.max_y});
      if (used.min_y > f.min_y) split_.push_back({f.min_x, f.min_y, f.max_x, used.min_y});
      if (used.max_y < f.max_y) split_.push_back({f.min_x, used.max_y, f.max_x, f.max_y});
    }
    free_.resize(kept);
    // No free rectangle lay inside another, so an untouched one lies inside
    // no piece either (each piece lies inside one that was cut): only the
    // pieces need checking, against the untouched ones and each other (the
    // first of equals stays).
    for (std::size_t i = 0; i < split_.size(); ++i) {
      bool inside = false;
      for (std::size_t j = 0; j < kept && !inside; ++j) inside = contains(free_[j], split_[i]);
      for (std::size_t j = 0; j < split_.size() && !inside; ++j) {
        if (i == j || !contains(split_[j], split_[i])) continue;
        inside = !(split_[j] == split_[i]) || j < i;
      }
      if (!inside) free_.push_back(split_[i]);
    }
  }

 private:
  std::vector<Rect2> free_;
  std::vector<Rect2> split_;  // kept for its capacity
};

struct Packing {
  Rect2 area;                    // where the grown parts must stay
  std::vector<Rect2> obstacles;  // grown excluded areas
  double grow_by = 0.0;          // half the gap plus the slack
};

// One way of packing a part: turned by `angle`, its footprint turned
// (`footprint`) and the room it takes (`room`, grown by the clearances), both
// around the part's origin.
struct Pose {
  int angle = 0;
  Rect2 footprint;
  Rect2 room;
};

// A part to be packed and the ways it may be: none for an oversize part,
// unturned and a quarter turn, or one other angle.
struct Item {
  std::size_t part = 0;
  std::vector<Pose> poses;
};

// A part packed: which pose, and the lower left corner of its room.
struct Packed {
  std::size_t item = 0;
  std::size_t pose = 0;
  Point2 at;
};

Pose pose_of(const Footprint& f, int angle, const Packing& p) {
  const Turn t = turn_of(angle);
  Pose pose{angle, turned(f, t), {}};
  double by = p.grow_by;
  if (angle % 90 != 0) {
    const double reach =
        std::max(std::abs(f.min_x), std::abs(f.max_x)) + std::max(std::abs(f.min_y), std::abs(f.max_y));
    by += TURN_ROUNDING * reach;
  }
  pose.room = grow(pose.footprint, by);
  return pose;
}

// Packs item `index` if one of its poses fits: the best one is taken.
bool try_place(MaxRects& plate, const std::vector<Item>& items, std::size_t index, Packed& out) {
  bool found = false;
  double best_short = 0, best_long = 0;
  const std::vector<Pose>& poses = items[index].poses;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    Point2 at;
    double s = 0, l = 0;
    if (!plate.find(poses[k].room.width(), poses[k].room.depth(), at, s, l)) continue;
    if (!found || s < best_short || (s == best_short && l < best_long)) {
      found = true;
      out = {index, k, at};
      best_short = s;
      best_long = l;
    }
  }
  if (!found) return false;
  const Rect2& room = poses[out.pose].room;
  const Rect2 used = {out.at.x, out.at.y, out.at.x + room.width(), out.at.y + room.depth()};
  plate.occupy(grow(used, SLACK / 2));
  return true;
}

// Rooms (width, depth) that are known not to fit the plate being filled; a
// room at least as large does not fit either, so is not searched for.
class NoRoom {
 public:
  bool for_item(const Item& item) const {
    for (const Pose& p : item.poses) {
      bool known = false;
      for (const auto& [w, d] : rooms_) known = known || (p.room.width() >= w && p.room.depth() >= d);
      if (!known) return false;
    }
    return true;
  }
  void add(const Item& item) {
    for (const Pose& p : item.poses) {
      const double w = p.room.width(), d = p.room.depth();
      if (std::none_of(rooms_.begin(), rooms_.end(),
                       [&](const auto& r) { return w >= r.first && d >= r.second; }))
        rooms_.emplace_back(w, d);
    }
  }

 private:
  std::vector<std::pair<double, double>> rooms_;
};

// Packs all of `chosen` (in that order) into `region`; false as soon as one
// does not fit.
bool pack_all(const Rect2& region, const Packing& p, const std::vector<Item>& items,
              const std::vector<Packed>& chosen, std::vector<Packed>& out) {
  MaxRects plate(region, p.obstacles);
  out.clear();
  for (const Packed& c : chosen) {
    Packed placed;
    if (!try_place(plate, items, c.item, placed)) return false;
    out.push_back(placed);
  }
  return true;
}

// The parts of one plate packed again into the smallest region that takes them
// all: centred on the packing area, of its proportions, found by halving the
// share of the area's sides between what is known to be too small and what is
// known to do. `packed` (which took the whole area) is the last resort.
std::vector<Packed> compacted(const Packing& p, const std::vector<Item>& items, std::vector<Packed> packed) {
  const Rect2& area = p.area;
  const double aw = area.width(), ad = area.depth();
  if (packed.size() < 2 || !(aw > 0 && ad > 0)) return packed;
  // Below these shares no region can do: the parts' rooms add up to more
  // than it holds, or one of them is longer than it.
  double room_area = 0, longest = 0;
  for (const Packed& k : packed) {
    double smallest = std::numeric_limits<double>::infinity(), need = smallest;
    for (const Pose& pose : items[k.item].poses) {
      smallest = std::min(smallest, pose.room.width() * pose.room.depth());
      need = std::min(need, std::max(pose.room.width() / aw, pose.room.depth() / ad));
    }
    room_area += smallest;
    longest = std::max(longest, need);
  }
  double too_small = std::max(longest, std::sqrt(room_area / (aw * ad))), enough = 1.0;
  const double cx = (area.min_x + area.max_x) / 2, cy = (area.min_y + area.max_y) / 2;
  // Half a millimetre on the longer side is near enough.
  const double precision = 0.5 / std::max(aw, ad);
  std::vector<Packed> trial;
  while (enough - too_small > precision) {
    const double share = (too_small + enough) / 2;
    const Rect2 region{std::max(area.min_x, cx - share * aw / 2), std::max(area.min_y, cy - share * ad / 2),
                       std::min(area.max_x, cx + share * aw / 2), std::min(area.max_y, cy + share * ad / 2)};
    if (pack_all(region, p, items, packed, trial)) {
      enough = share;
      packed.swap(trial);
    } else {
      too_small = share;
    }
  }
  return packed;
}

// How far to move the packed group so the bounding box of its footprints is
// centred on `centre`: the whole way if every room stays inside the area and
// clear of the excluded ones, else as far along the way as that holds and
// then, on each axis alone, as far on as it goes.
Point2 centring_shift(const Packing& p, const std::vector<Item>& items, const std::vector<Packed>& packed,
                      const Point2& centre) {
  if (packed.empty()) return {};
  constexpr double inf = std::numeric_limits<double>::infinity();
  Rect2 group{inf, inf, -inf, -inf};
  for (const Packed& k : packed) {
    const Pose& pose = items[k.item].poses[k.pose];
    const double ox = k.at.x - pose.room.min_x, oy = k.at.y - pose.room.min_y;
    group.min_x = std::min(group.min_x, pose.footprint.min_x + ox);
    group.min_y = std::min(group.min_y, pose.footprint.min_y + oy);
    group.max_x = std::max(group.max_x, pose.footprint.max_x + ox);
    group.max_y = std::max(group.max_y, pose.footprint.max_y + oy);
  }
  const double dx = centre.x - (group.min_x + group.max_x) / 2,
               dy = centre.y - (group.min_y + group.max_y) / 2;
  auto holds = [&](double fx, double fy) {
    for (const Packed& k : packed) {
      const Rect2& room = items[k.item].poses[k.pose].room;
      const double x = k.at.x + fx * dx, y = k.at.y + fy * dy;
      const Rect2 used{x, y, x + room.width(), y + room.depth()};
      if (!contains(p.area, used)) return false;
      for (const Rect2& o : p.obstacles)
        if (overlaps(used, o)) return false;
    }
    return true;
  };
  if (holds(1, 1)) return {dx, dy};
  // Where the packer put the group holds; the rest of the way is halved down
  // to a millionth of it.
  auto furthest = [&](double from, auto&& holds_at) {
    if (holds_at(1.0)) return 1.0;
    double good = from, bad = 1.0;
    for (int i = 0; i < 24 && bad - good > 1e-6; ++i) {
      const double mid = (good + bad) / 2;
      (holds_at(mid) ? good : bad) = mid;
    }
    return good;
  };
  const double both = furthest(0.0, [&](double f) { return holds(f, f); });
  const double fx = furthest(both, [&](double f) { return holds(f, both); });
  const double fy = furthest(both, [&](double f) { return holds(fx, f); });
  return {fx * dx, fy * dy};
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

Turn turn_of(int angle) {
  switch ((angle % 360 + 360) % 360) {
    case 0:
      return {1.0, 0.0};
    case 90:
      return {0.0, 1.0};
    case 180:
      return {-1.0, 0.0};
    case 270:
      return {0.0, -1.0};
    default: {
      const double radians = (angle % 360) * (std::numbers::pi / 180.0);
      return {std::cos(radians), std::sin(radians)};
    }
  }
}

Rect2 placed_footprint(const Footprint& footprint, const Placement& placement) {
  const Rect2 f = turned(footprint, turn_of(placement.angle));
  return {f.min_x + placement.x, f.min_y + placement.y, f.max_x + placement.x, f.max_y + placement.y};
}

namespace {

// Where the parts' rooms must stay on `bed`, and what they must keep clear of.
Packing packing_of(const PlateBed& bed, const Rect2& printable, const ArrangeOptions& options) {
  Packing packing;
  packing.grow_by = options.gap / 2 + SLACK;
  packing.area = grow(grow(printable, -(options.margin + SLACK)), packing.grow_by);
  for (const auto& excluded : bed.excluded_areas) {
    if (excluded.empty()) continue;
    packing.obstacles.push_back(grow(bounding_rect(excluded), options.margin + SLACK + packing.grow_by));
  }
  return packing;
}

// Largest first: the longer side, then the shorter one, then the order given.
std::vector<std::size_t> largest_first(const std::vector<Footprint>& parts) {
  std::vector<std::size_t> order(parts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto sides = [&](std::size_t i) {
    const double w = parts[i].width(), d = parts[i].depth();
    return std::pair{std::max(w, d), std::min(w, d)};
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sides(a) > sides(b); });
  return order;
}

// The ways a part may be packed: unturned and at a quarter turn if either
// fits the empty plate, else the smallest other angle that does; none when
// nothing fits.
std::vector<Pose> poses_of(const Footprint& f, const Packing& packing, const MaxRects& empty_plate,
                           const ArrangeOptions& options) {
  auto fits = [&](const Pose& pose) {
    Point2 at;
    double s = 0, l = 0;
    return empty_plate.find(pose.room.width(), pose.room.depth(), at, s, l);
  };
  std::vector<Pose> poses{pose_of(f, 0, packing)};
  // A square turned a quarter takes the same room: the unturned one always wins.
  if (options.allow_rotation && f.width() != f.depth()) poses.push_back(pose_of(f, 90, packing));
  if (std::none_of(poses.begin(), poses.end(), fits)) {
    poses.clear();
    for (int angle = ARRANGE_ANGLE_STEP; options.allow_rotation && angle < 90 && poses.empty();
         angle += ARRANGE_ANGLE_STEP) {
      const Pose pose = pose_of(f, angle, packing);
      if (fits(pose)) poses.push_back(pose);
    }
  }
  return poses;
}

// A plate of its own for part `i`, which fits no plate: in the middle, unturned.
ArrangedPlate oversize_plate(std::size_t i, const Footprint& f, const Point2& centre) {
  ArrangedPlate alone;
  alone.oversize = true;
  alone.placements.push_back({i, round_position(centre.x - (f.min_x + f.max_x) / 2),
                              round_position(centre.y - (f.min_y + f.max_y) / 2), 0});
  return alone;
}

// Which of the `remaining` items go on one plate: as many as the whole area
// takes, at most `max_parts`. The others go to `later`, in their order.
std::vector<Packed> fill_plate(const MaxRects& empty_plate, const std::vector<Item>& items,
                               const std::vector<std::size_t>& remaining, std::size_t max_parts,
                               std::vector<std::size_t>& later) {
  MaxRects plate = empty_plate;
  std::vector<Packed> packed;
  NoRoom no_room;
  for (std::size_t k : remaining) {
    Packed placed;
    if (packed.size() >= max_parts || no_room.for_item(items[k])) {
      later.push_back(k);
    } else if (try_place(plate, items, k, placed)) {
      packed.push_back(placed);
    } else {
      no_room.add(items[k]);
      later.push_back(k);
    }
  }
  return packed;
}

// The placements of one plate's parts: together, in the middle.
ArrangedPlate placed_plate(const Packing& packing, const std::vector<Item>& items, std::vector<Packed> packed,
                           const Point2& centre) {
  packed = compacted(packing, items, std::move(packed));
  const Point2 shift = centring_shift(packing, items, packed, centre);
  ArrangedPlate arranged;
  for (const Packed& k : packed) {
    const Pose& pose = items[k.item].poses[k.pose];
    // The origin goes where the room's corner lands; the slack absorbs the
    // rounding of the written position.
    arranged.placements.push_back({items[k.item].part, round_position(k.at.x + shift.x - pose.room.min_x),
                                   round_position(k.at.y + shift.y - pose.room.min_y), pose.angle});
  }
  return arranged;
}

}  // namespace

std::vector<ArrangedPlate> arrange_plates(const std::vector<Footprint>& parts, const PlateBed& bed,
                                          const ArrangeOptions& options) {
  const Rect2 printable = bounding_rect(bed.printable_area);
  const Point2 centre{(printable.min_x + printable.max_x) / 2, (printable.min_y + printable.max_y) / 2};
  const Packing packing = packing_of(bed, printable, options);
  const std::size_t max_parts = options.max_parts == 0 ? parts.size() : options.max_parts;

  const MaxRects empty_plate(packing.area, packing.obstacles);
  std::vector<ArrangedPlate> plates;
  std::vector<Item> items;
  std::vector<std::size_t> remaining;  // indices into items
  for (std::size_t i : largest_first(parts)) {
    Item item{i, poses_of(parts[i], packing, empty_plate, options)};
    if (item.poses.empty()) {
      plates.push_back(oversize_plate(i, parts[i], centre));
      continue;
    }
    remaining.push_back(items.size());
    items.push_back(std::move(item));
  }

  while (!remaining.empty()) {
    // Which parts go on this plate, then where.
    std::vector<std::size_t> later;
    std::vector<Packed> packed = fill_plate(empty_plate, items, remaining, max_parts, later);
    plates.push_back(placed_plate(packing, items, std::move(packed), centre));
    remaining = std::move(later);
  }
  return plates;
}

}  // namespace tessaloom::core
