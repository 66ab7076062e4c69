// How LDraw parts are converted: a header of its own, light enough for the
// job's inputs and the window.
#pragma once

#include <string>

namespace tessaloom::core {

namespace ldraw {

// Largest stud allowance either way, mm: a fit adjustment, not a resize.
inline constexpr double MAX_STUD_ALLOWANCE_MM = 0.2;

}  // namespace ldraw

// How parts are converted.
struct LdrawOptions {
  // Primitives from p/48/ in place of their p/ versions where the library has
  // them: round shapes with 48 sides instead of 16, as LDraw renderers draw
  // them with high-resolution primitives on.
  bool high_res_primitives = true;
  // Added to the outer radius of every stud and underside tube that a stud
  // primitive (p/stud*.dat, p/48/stud*.dat, …) draws, in mm, from
  // -MAX_STUD_ALLOWANCE_MM to +MAX_STUD_ALLOWANCE_MM: positive makes printed
  // parts hold tighter, negative looser. Inner radii and heights stay; where
  // the part met the wall's foot, a flat strip joins it to the moved wall.
  double stud_allowance_mm = 0.0;

  bool operator==(const LdrawOptions&) const = default;
};

// The options in words, for the log and the STL cache's key:
// "48-sided primitives, stud allowance +0.100 mm".
std::string describe(const LdrawOptions& options);

}  // namespace tessaloom::core
