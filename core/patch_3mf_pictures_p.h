// The plate pictures' maker, private to the template patcher: it draws each
// used plate while the part meshes pass through the 3MF writer.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/arrange.h"
#include "core/plate_render.h"
#include "core/patch_3mf_internal.h"
#include "core/records.h"
#include "core/stl_mesh.h"

namespace tessaloom::core {

// What one used plate holds, for its picture.
struct PlateContents {
  int plate = 0;
  std::string colour_name;
  std::string colour_hex;
  std::vector<Placement> items;  // where each part went
  // Per item: parts of the project that share a footprint share a number
  // here (they may be copies of one another); -1 for a part whose footprint
  // no other part has, which is drawn without looking for copies. Empty: all
  // parts share one number.
  std::vector<int> copy_class;
};

// Draws the pictures of a project's used plates while the part meshes pass by
// on their way into the package, so no STL is read twice and the drawing runs
// on the threads that build the part models. A plate's canvas exists from its
// first part to its last; the call that draws a plate's last part finishes its
// picture (both PNGs).
class PlatePictureMaker {
 public:
  PlatePictureMaker(std::vector<PlateContents> plates, const PlateBed& bed);
  ~PlatePictureMaker();
  PlatePictureMaker(const PlatePictureMaker&) = delete;
  PlatePictureMaker& operator=(const PlatePictureMaker&) = delete;

  // Draws item `item` of plate `plate` (indices into the plates given) from
  // its mesh as its model is written (centred on X and Y, standing on Z = 0;
  // shared corners and the faces that index them); no faces: a part that
  // left the project, nothing drawn. Safe to call from several threads at once.
  void draw(std::size_t plate, std::size_t item, const std::vector<Vertex>& vertices,
            const std::vector<std::array<std::uint32_t, 3>>& faces);

  // Every plate's picture, in the order given; a plate with parts not drawn
  // (a mesh that did not come) is finished as it stands.
  std::vector<PlatePicture> finish();

  // Bytes of parts drawn alone kept for copies still to come.
  std::size_t kept_tile_bytes();

 private:
  struct Plate;
  void finish_plate(Plate& plate);
  static int class_of(const PlateContents& contents, std::size_t item);  // its copy class
  // A finished plate's canvas is kept for the next plate: a canvas is 8 MB,
  // and fresh memory for every plate cost more than clearing it.
  std::unique_ptr<PlateCanvas> take_canvas();
  void give_back(std::unique_ptr<PlateCanvas> canvas);
  // A part is drawn alone once, and put down for each of its copies on any
  // plate; the tiles are kept by mesh (as a digest of its corners and faces)
  // and angle, up to a memory budget, until the last part of their footprint
  // has been drawn.
  struct MeshKey {
    int copy_class = 0;
    std::uint64_t digest = 0;
    std::size_t vertices = 0, faces = 0;
    int angle = 0;
    auto operator<=>(const MeshKey&) const = default;
  };
  std::shared_ptr<const PlateCanvas::Tile> drawn_alone(const PlateCanvas& canvas, const PlacedMesh& part,
                                                       int copy_class);
  // One part of `copy_class` less to come; its tiles go after the last.
  void one_less(int copy_class);
  PlateBed bed_;
  std::vector<std::unique_ptr<Plate>> plates_;
  std::mutex spare_mutex_;
  std::vector<std::unique_ptr<PlateCanvas>> spare_canvases_;
  std::mutex tiles_mutex_;
  std::map<MeshKey, std::shared_ptr<const PlateCanvas::Tile>> tiles_;
  std::size_t tile_bytes_ = 0;
  std::map<int, std::size_t> parts_to_come_;  // by copy class
};

}  // namespace tessaloom::core
