// The part models: each part's STL read on all cores to measure its footprint
// (keeping its mesh where memory allows), and the models streamed into the
// package in order while they are built and deflated.
#include "core/geometry/model_text.h"
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"

#include <unordered_map>

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/base/zip_writer.h"

namespace tessaloom::core::detail {

namespace fs = std::filesystem;

namespace {

// Footprint of a mesh as build_object_model writes it: centred on X and Y,
// every coordinate rounded to 4 decimals (rounding keeps the order, so the
// rounded extremes are the extremes of the rounded vertices).
Footprint written_footprint(const TriangleList& triangles) {
  const Bounds b = get_bbox(triangles);
  const double cx = (b[0] + b[1]) / 2, cy = (b[2] + b[3]) / 2;
  return {round4(b[0] - cx), round4(b[2] - cy), round4(b[1] - cx), round4(b[3] - cy)};
}

// A 3MF model part must hold a build element (empty in a part that the main
// model references); lib3mf refuses a part without one.
constexpr std::string_view PART_BUILD = "  <build/>\n";

// A mesh takes at least this much memory a triangle: its face (three indices)
// and the shortest line of text that names it.
constexpr std::size_t MIN_MESH_BYTES_PER_TRIANGLE =
    3 * sizeof(std::uint32_t) + std::string_view("          <triangle v1=\"0\" v2=\"0\" v3=\"0\"/>\n").size();

// The account of the meshes kept for the writer (see MIN_KEPT_MESH_BYTES).
// Shared by the threads that read.
class KeptMeshes {
 public:
  explicit KeptMeshes(std::size_t threads) : threads_(threads) {}

  // Whether a mesh of `least` bytes or more may still be kept, for a part
  // whose read took `working` bytes (its file and its triangles).
  bool may_keep(std::size_t working, std::size_t least) {
    std::lock_guard lock(mutex_);
    largest_ = std::max(largest_, working);
    return kept_ + least <= limit();
  }
  // Keeps `bytes` when they fit.
  bool keep(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (kept_ + bytes > limit()) return false;
    kept_ += bytes;
    return true;
  }

 private:
  std::size_t limit() const { return std::max(MIN_KEPT_MESH_BYTES, threads_ * largest_); }

  std::mutex mutex_;
  const std::size_t threads_;
  std::size_t largest_ = 0;
  std::size_t kept_ = 0;
};

// The deflated part model of one assignment; nothing when its STL gave no
// triangles. The text is put together in the thread's scratch, from the mesh
// kept for the part or else from its STL read again, and deflated from there;
// `seen` gets the mesh first.
std::optional<DeflatedEntry> deflated_part_model(const Assignment& a, const std::vector<ThreeMfPart>& parts,
                                                 const PartMesh* mesh, MeshScratch& scratch,
                                                 std::string& deflated, std::size_t index,
                                                 const MeshSeen& seen) {
  if (mesh) {
    put_object_model(a.mesh_id, mesh->text, scratch.text);
    if (seen) seen(index, mesh->vertices, mesh->faces);
    return deflate_entry(scratch.text.view(), deflated);
  }
  std::string cause;
  read_stl_into(parts[a.part].stl_path, scratch, cause);
  if (scratch.triangles.empty()) {
    if (seen) seen(index, {}, {});
    return std::nullopt;
  }
  build_object_model_into(a.mesh_id, scratch.triangles, scratch, PART_BUILD);
  if (seen) seen(index, scratch.vertices, scratch.faces);
  return deflate_entry(scratch.text.view(), deflated);
}

// Writes the part model of every assignment into `zip`, in assignment order;
// true for each one written (false where the STL gave no triangles). Reading,
// meshing and deflating are independent per part, so they run on all cores
// and are written in turn; memory holds at most one model text per thread and
// a window of deflated models, however many parts the project has (besides
// the meshes kept for it, which part_footprints bounds).
std::vector<bool> write_part_models(const std::vector<Assignment>& assignments,
                                    const std::vector<ThreeMfPart>& parts,
                                    const std::vector<std::shared_ptr<const PartMesh>>& meshes,
                                    ZipWriter& zip, const StopFlag* stop, const MeshSeen& seen) {
  struct Scratch {
    MeshScratch mesh;
    std::string deflated;
  };
  std::vector<bool> written(assignments.size(), false);
  parallel_in_order<Scratch, std::optional<DeflatedEntry>>(
      assignments.size(), 0,
      [&](std::size_t i, Scratch& scratch) {
        stop_point(stop, "Stopped between two parts");
        const std::size_t part = assignments[i].part;
        const PartMesh* mesh = part < meshes.size() ? meshes[part].get() : nullptr;
        return deflated_part_model(assignments[i], parts, mesh, scratch.mesh, scratch.deflated, i, seen);
      },
      [&](std::size_t i, std::optional<DeflatedEntry> entry) {
        if (entry) zip.add(part_entry(assignments[i].object_id), *entry);
        written[i] = entry.has_value();
      });
  return written;
}

}  // namespace

// Streams the part models into `zip` and gives the assignments whose model was
// written. An STL that gives no triangles when read again (it changed
// meanwhile) leaves the project too.
std::vector<Assignment> stream_part_models(std::string_view function_name,
                                           const std::vector<ThreeMfPart>& parts,
                                           const std::vector<std::shared_ptr<const PartMesh>>& meshes,
                                           const std::vector<Assignment>& assignments, ZipWriter& zip,
                                           const StopFlag* stop, const MeshSeen& seen,
                                           std::vector<LeftOutPart>& left_out) {
  const std::vector<bool> streamed_models = write_part_models(assignments, parts, meshes, zip, stop, seen);
  std::vector<Assignment> kept;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (streamed_models[i]) {
      kept.push_back(assignments[i]);
      continue;
    }
    const ThreeMfPart& part = parts[assignments[i].part];
    log::root()->warn("{}: {} ({}) left out, its STL gave no triangles when read again", function_name,
                      part.name, part.color_name);
    left_out.push_back(LeftOutPart{part.name, part.color_name, "no triangles when read again"});
  }
  if (kept.empty()) throw Error("No part has a readable STL");
  return kept;
}

}  // namespace tessaloom::core::detail

namespace tessaloom::core {

using namespace detail;

std::vector<PartFootprint> part_footprints(const std::vector<ThreeMfPart>& parts, const RunControl& control,
                                           bool logged) {
  // The files to read: the first part of each source (or path) reads for all.
  std::vector<std::size_t> file_of(parts.size());
  std::vector<std::size_t> reader;  // of each file, the part whose path is read
  {
    std::unordered_map<std::string_view, std::size_t> files;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& key = parts[i].source.empty() ? parts[i].stl_path : parts[i].source;
      const auto [it, fresh] = files.emplace(key, reader.size());
      if (fresh) reader.push_back(i);
      file_of[i] = it->second;
    }
  }
  std::vector<PartFootprint> read(reader.size());
  KeptMeshes kept(worker_threads(reader.size()));
  parallel_for<MeshScratch>(reader.size(), [&](std::size_t f, MeshScratch& scratch) {
    control.stop_point("Stopped between two parts");
    PartFootprint& out = read[f];
    std::string problem;
    read_stl_into(parts[reader[f]].stl_path, scratch, problem, logged);
    const TriangleList& triangles = scratch.triangles;
    out.dropped_facets = scratch.dropped_facets;
    out.facets = triangles.size() + scratch.dropped_facets;
    if (triangles.empty()) {
      out.problem = std::move(problem);
      return;
    }
    out.footprint = written_footprint(triangles);
    // The mesh from this same read, where it may be kept: its text is most of
    // a part model's cost after the read.
    if (!kept.may_keep(scratch.file_bytes + triangles.size() * sizeof(Triangle),
                       triangles.size() * MIN_MESH_BYTES_PER_TRIANGLE))
      return;
    build_mesh_text_into(triangles, scratch, PART_BUILD);
    const std::string_view text = scratch.text.view();
    if (!kept.keep(scratch.vertices.size() * sizeof(Vertex) +
                   scratch.faces.size() * sizeof(scratch.faces[0]) + text.size()))
      return;
    auto mesh = std::make_shared<PartMesh>();
    mesh->vertices = scratch.vertices;
    mesh->faces = scratch.faces;
    mesh->text.assign(text);
    out.mesh = std::move(mesh);
  });
  std::vector<PartFootprint> out;
  out.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) out.push_back(read[file_of[i]]);
  return out;
}

}  // namespace tessaloom::core
