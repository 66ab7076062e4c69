// Packing the parts of one colour onto build plates: every part's footprint
// stays a margin inside the printable area, clear of the printer's excluded
// areas and a gap away from its neighbours, so each plate slices as it is.
// Pure geometry: no files, no slicer formats; the 3MF writer calls it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tessaloom::core {

// Clearance between two parts' footprints, mm.
inline constexpr double ARRANGE_GAP = 4.0;
// Clearance from the edge of the printable area and from excluded areas, mm.
inline constexpr double ARRANGE_MARGIN = 3.0;
// Turns tried for a part too long for the plate unturned and at a quarter
// turn, degrees apart.
inline constexpr int ARRANGE_ANGLE_STEP = 5;

struct Point2 {
  double x = 0.0;
  double y = 0.0;

  bool operator==(const Point2&) const = default;
};

// An axis-aligned rectangle in mm.
struct Rect2 {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;

  double width() const { return max_x - min_x; }
  double depth() const { return max_y - min_y; }
  bool operator==(const Rect2&) const = default;
};

// A part's XY bounds around its own origin, as its mesh is written.
using Footprint = Rect2;

// The bed of one plate in bed coordinates: the printable area and the areas
// the printer keeps clear (both polygons as the slicers' settings give them;
// each is taken by its bounding rectangle).
struct PlateBed {
  std::vector<Point2> printable_area;
  std::vector<std::vector<Point2>> excluded_areas;
};

struct ArrangeOptions {
  double gap = ARRANGE_GAP;
  double margin = ARRANGE_MARGIN;
  // Parts may turn: by a quarter where that fits better, by another angle
  // where nothing else fits at all.
  bool allow_rotation = true;
  // Parts on one plate at most; 0: as many as fit.
  std::size_t max_parts = 0;
};

// Where a part goes: turned by `angle` degrees about Z (counter-clockwise seen
// from above; at 90, x' = -y and y' = x), then its origin moved to (x, y) of
// the bed.
struct Placement {
  std::size_t part = 0;  // index into the footprints given
  double x = 0.0;
  double y = 0.0;
  int angle = 0;

  bool operator==(const Placement&) const = default;
};

// A turn about Z, counter-clockwise seen from above: x' = c·x - s·y,
// y' = s·x + c·y. Exactly 0 and ±1 for whole quarter turns, so those turn
// coordinates without rounding.
struct Turn {
  double c = 1.0;
  double s = 0.0;

  bool operator==(const Turn&) const = default;
};

// The turn by `angle` degrees (any whole number, negative ones clockwise).
Turn turn_of(int angle);

struct ArrangedPlate {
  std::vector<Placement> placements;
  // One part that does not fit the bed even alone, at any angle: centred on
  // the bed, unturned, on a plate of its own; the margin and the excluded
  // areas may not hold.
  bool oversize = false;

  bool operator==(const ArrangedPlate&) const = default;
};

// Packs `parts` onto as few plates as a greedy packer finds: largest parts
// first (longer side, then shorter side), each plate filled before the next is
// begun, with at most options.max_parts parts a plate (0: no limit). The parts
// of a plate stand together in a compact group centred on the printable area
// (as near the centre as the excluded areas allow). A part that fits neither
// unturned nor at a quarter turn is turned by the smallest multiple of
// ARRANGE_ANGLE_STEP degrees that fits. Oversize parts, which fit at no angle,
// come first, one plate each. Every part lands on exactly one plate.
// Deterministic: the same footprints in the same order give the same plates.
// An empty or degenerate printable area makes every part oversize.
std::vector<ArrangedPlate> arrange_plates(const std::vector<Footprint>& parts, const PlateBed& bed,
                                          const ArrangeOptions& options = {});

// The footprint of a part as placed, in bed coordinates: the bounding
// rectangle of its footprint turned, then moved (exact for quarter turns).
Rect2 placed_footprint(const Footprint& footprint, const Placement& placement);

// The bounding rectangle of a polygon (all zeros for no points).
Rect2 bounding_rect(const std::vector<Point2>& polygon);

// Sides of a printer's printable area, mm: beds are a few hundred millimetres,
// so anything outside this is a damaged setting, not a printer.
inline constexpr double MIN_BED_SIDE = 1.0;
inline constexpr double MAX_BED_SIDE = 5000.0;

// Why `area` cannot be a printable area, or empty when it can: every corner
// finite and at most MAX_BED_SIDE from the origin, at least three corners,
// each side of its bounding rectangle MIN_BED_SIDE to MAX_BED_SIDE, some
// area, a convex outline. The text reads after "the printable area ".
std::string printable_area_problem(const std::vector<Point2>& area);
// The same for an excluded area: its corners finite and at most MAX_BED_SIDE
// from the origin (a single point or a line, as some printers' settings give
// for "none", excludes nothing and is fine).
std::string excluded_area_problem(const std::vector<Point2>& area);

}  // namespace tessaloom::core
