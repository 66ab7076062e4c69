// The text of a 3MF model part that holds one centred mesh object, and the
// number text it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/geometry/stl_mesh.h"

namespace tessaloom::core {

// build_object_model's text into `scratch.text` (replacing what it held), with
// `before_end` inserted just before the closing "</model>"; the shared corners
// and the faces that index them are left in scratch.vertices and scratch.faces.
void build_object_model_into(std::int64_t inner_id, const TriangleList& triangles, MeshScratch& scratch,
                              std::string_view before_end = {});

// The same text in two pieces: copies of one part differ only in their object
// ids, so what follows the id is made once for all of them.
// build_object_model_into's text after the object id, into `scratch.text`.
void build_mesh_text_into(const TriangleList& triangles, MeshScratch& scratch,
                           std::string_view before_end = {});
// The whole text, from the object id and what build_mesh_text_into made, into `out`.
void put_object_model(std::int64_t inner_id, std::string_view mesh_text, TextBuffer& out);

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
