// STL reading (binary and ASCII), mesh bounds, and the working memory that
// reading and meshing one part after another share.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// What reading one STL file gave.
struct StlReadResult {
  TriangleList triangles;
  // Why the file gave no triangles, or the failure that ended the reading
  // early ("file is empty", "No such file or directory", ...); empty when the
  // whole file was read and gave triangles.
  std::string problem;
  // Facets left out because a corner is not a finite number within the range
  // of a 32-bit float (3MF readers hold coordinates as such floats).
  std::size_t dropped_facets = 0;
};

// Reads a binary or ASCII STL file. The file is binary exactly when its size is
// 84 + 50 × n bytes for the facet count n in its header; anything else is read
// as text. Never throws: a failure logs the warning "STL read error {path}:
// {cause}" through the root logger and returns the triangles completed before
// it (possibly none). Dropped facets are logged once per file.
StlReadResult read_stl(const std::string& stl_path);

// Why the file at `path` would give no triangles ("file is empty", "binary
// STL without facets", "no facets: …", "every facet has a non-finite …", or
// the system's message), or nothing when it gives at least one. Reads only as
// far as the first usable facet. Never throws.
std::optional<std::string> stl_problem(const std::filesystem::path& path);

// The triangles of read_stl.
TriangleList read_stl_triangles(const std::string& stl_path);

// read_stl without the warnings. For a second look at a file whose failure is
// logged elsewhere.
StlReadResult read_stl_quietly(const std::string& stl_path);

// A text buffer written through a pointer: room is made once for a whole
// section of known largest size, so no single write checks for room, and
// growing never clears memory that is about to be written.
class TextBuffer {
 public:
  // Room for `more` further bytes after the text; returns where they go.
  char* room(std::size_t more);
  // The text now ends at `end` (a pointer into the last room given).
  void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void clear() { size_ = 0; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Working memory for reading and meshing one part after another on one
// thread. Its buffers keep their capacity from part to part, so a large mesh
// is not allocated, faulted in and cleared again for every part; that costs
// more than reading the file.
struct MeshScratch {
  std::unique_ptr<char[]> file;
  std::size_t file_capacity = 0;
  TriangleList triangles;
  std::vector<std::uint32_t> index_slots;  // the vertex index's hash table
  std::vector<Vertex> vertices;
  std::vector<std::array<std::uint32_t, 3>> faces;
  TextBuffer text;
  // Bytes of the file that the last read read.
  std::size_t file_bytes = 0;
  // Facets that the last read left out (StlReadResult::dropped_facets).
  std::size_t dropped_facets = 0;
};

// read_stl_quietly (read_stl when `logged`) into `scratch.triangles`;
// `problem` as read_stl's, and "no triangles" whenever none were read.
void read_stl_into(const std::string& stl_path, MeshScratch& scratch, std::string& problem,
                    bool logged = false);

// Axis-aligned bounds of all corners. Meant for at least one triangle (an
// empty list gives all zeros).
Bounds get_bbox(const TriangleList& triangles);

}  // namespace tessaloom::core
