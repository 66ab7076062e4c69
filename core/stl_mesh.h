// STL reading (binary and ASCII), mesh bounds, and the text of a 3MF model
// part that holds one centred mesh object.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaloom::core {

// One corner of a triangle, in the units of the STL file.
struct Vertex {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  bool operator==(const Vertex&) const = default;
};

// Three corners in the order of the file.
using Triangle = std::array<Vertex, 3>;
using TriangleList = std::vector<Triangle>;

// Minimum x, maximum x, minimum y, maximum y, minimum z, maximum z.
using Bounds = std::array<double, 6>;

// Largest facet count that a binary STL may declare.
inline constexpr std::uint32_t MAX_BINARY_FACETS = 500000;

// Reads a binary or ASCII STL file. Never throws: a failure logs the warning
// "STL read error {path}: {cause}" through the root logger and returns the
// triangles completed before it (possibly none).
TriangleList read_stl_triangles(const std::string& stl_path);

// read_stl_triangles without the warning: the cause of a failure goes into
// `cause` (empty when there was none). For a second look at a file whose
// failure is logged elsewhere.
TriangleList _read_stl_triangles_quietly(const std::string& stl_path, std::string& cause);

// Axis-aligned bounds of all corners. Meant for at least one triangle (an
// empty list gives all zeros).
Bounds get_bbox(const TriangleList& triangles);

// The complete text of a 3MF model part holding one mesh object with id
// `inner_id`: centred on X and Y, standing on Z = 0, coordinates rounded to 4
// decimals, equal vertices shared. No line feed after the last line.
// Requires at least one triangle.
std::string build_object_model(std::int64_t inner_id, const TriangleList& triangles);

// Rounds to 4 decimal places the way the model text does: the exact binary
// value to the nearest multiple of 0.0001 (ties to even), then the nearest
// double. The sign of a zero result follows `value`.
double round4(double value);

// Shortest text that reads back as the same double, in fixed-point form with at
// least one digit after the point ("5.0", "-0.0", "12.3457"); exponent form
// only from 1e16 up ("1e+16").
std::string format_coordinate(double value);

}  // namespace tessaloom::core
