// Turning a triangle soup into closed solids a slicer can print: corners that
// are meant to be one are welded, edges that end on another edge's corner are
// split there, holes get caps, degenerate and duplicate faces go, and every
// shell is wound consistently with its faces pointing out. Overlapping shells
// stay as they are (a slicer takes their union). Pure geometry over
// TriangleList: no files.
#pragma once

#include <cstddef>

#include "core/geometry/stl_mesh.h"

namespace tessaloom::core {

namespace mesh_repair {

// Corners closer than this (mm) are one corner, and a corner this close to
// an open edge splits it. LDraw coordinates carry 3 to 4 decimals of an LDraw
// unit (0.4 mm) and go through rotation matrices of as few digits, so corners
// that are meant to meet can miss each other by about a micrometre.
inline constexpr double WELD_MM = 0.002;
// Open corners (where a surface ends) closer than this (mm) are one corner:
// two surfaces drawn to meet at a seam can miss it by a few micrometres. A
// corner this close to an open edge's end is never inserted into that edge.
inline constexpr double SEAM_MM = 0.005;
// A hole whose corners all lie this close (mm) to one plane gets a flat cap,
// and holes in the same plane share one cap (a ring's two circles give an
// annulus).
inline constexpr double PLANE_MM = 0.005;

}  // namespace mesh_repair

// What close_mesh did.
struct MeshRepairStats {
  std::size_t faces_in = 0;
  std::size_t faces_out = 0;
  // Distinct corners moved onto a nearby one.
  std::size_t welded_vertices = 0;
  // Faces left out: no area (two corners one, or all three on a line).
  std::size_t degenerate_faces = 0;
  // Faces left out: the same three corners as a face before them.
  std::size_t duplicate_faces = 0;
  // Corners inserted into an open edge they lay on.
  std::size_t t_junction_splits = 0;
  // Open loops capped, and the faces the caps have.
  std::size_t holes_filled = 0;
  std::size_t cap_faces = 0;
  // Faces turned over to agree with their neighbours or to face outward.
  std::size_t faces_flipped = 0;
  // Closed pieces in the result.
  std::size_t shells = 0;
  // Flat pieces without volume (a sheet closed onto itself), left out.
  std::size_t flat_shells_dropped = 0;
  // Edges of the result used more often in one direction than in the other:
  // zero when the mesh is closed.
  std::size_t open_edges = 0;
};

// The soup as closed, consistently wound shells, each enclosing a positive
// volume. The windings the soup has are kept wherever they agree with their
// neighbours (where most of a piece is wound one way, the rest follows it).
// Never throws for bad geometry: what cannot be closed stays open and is
// counted in `open_edges`.
TriangleList close_mesh(const TriangleList& soup, MeshRepairStats* stats = nullptr);

// What check_mesh finds in a mesh, with corners as an STL file holds them
// (32-bit floats, equal only when exactly equal).
struct MeshCheck {
  // Edges used more often in one direction than in the other (an edge with
  // no second face, or two faces that run along it the same way).
  std::size_t open_edges = 0;
  // Edges used by more than two faces (overlapping shells that meet there).
  std::size_t shared_edges = 0;
  std::size_t degenerate_faces = 0;
  std::size_t duplicate_faces = 0;
  // Pieces of faces joined along edges, and those enclosing a negative volume.
  std::size_t shells = 0;
  std::size_t inward_shells = 0;
  double volume = 0.0;

  // No open edge, no degenerate or duplicate face, every shell outward.
  bool closed() const {
    return open_edges == 0 && degenerate_faces == 0 && duplicate_faces == 0 && inward_shells == 0 &&
           shells > 0;
  }
};

MeshCheck check_mesh(const TriangleList& mesh);

}  // namespace tessaloom::core
