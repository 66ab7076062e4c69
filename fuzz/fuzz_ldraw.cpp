// The LDraw part reader: the input is a part file in a small library whose
// sub-files it may reference (primitives, sub-parts, a part, files that
// multiply past the triangle limit or refer back to themselves). A bad part
// must end in tessaloom::core::Error; a converted one must be a mesh that a
// printer can take: finite, within the size limit, and writable as an STL.
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/base/error.h"
#include "core/sources/ldraw_mesh.h"
#include "fuzz_support.h"

using namespace tessaloom::core;

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) std::abort();
}

std::string refs(int count, const std::string& name) {
  std::string text = "0 BFC CERTIFY CCW\n";
  for (int i = 0; i < count; ++i) text += "1 16 " + std::to_string(i * 20) + " 0 0 1 0 0 0 1 0 0 0 1 " + name + "\n";
  return text;
}

// The library, written once; only parts/fuzz.dat changes from run to run.
const fs::path& library() {
  static const fs::path root = [] {
    const fs::path lib = tessaloom::fuzz::work_dir() / "ldraw";
    // A 20 LDU cube, its faces counter-clockwise seen from outside.
    put(lib / "p/stud.dat",
        "0 Stud\n0 BFC CERTIFY CCW\n"
        "4 16 0 0 0 0 20 0 20 20 0 20 0 0\n4 16 0 0 20 20 0 20 20 20 20 0 20 20\n"
        "4 16 0 0 0 20 0 0 20 0 20 0 0 20\n4 16 0 20 0 0 20 20 20 20 20 20 20 0\n"
        "4 16 0 0 0 0 0 20 0 20 20 0 20 0\n4 16 20 0 0 20 20 0 20 20 20 20 0 20\n");
    put(lib / "p/48/1-4cyli.dat", "0 BFC CERTIFY CW\n4 16 1 0 0 0.9239 0 0.3827 0.9239 1 0.3827 1 1 0\n");
    put(lib / "Unofficial/p/extra.dat", "3 16 0 0 0 5 0 0 0 5 0\n");
    put(lib / "parts/s/sub.dat",
        "0 BFC NOCERTIFY\n1 16 0 -4 0 1 0 0 0 1 0 0 0 1 stud.dat\n3 16 0 0 0 10 0 0 0 0 10\n");
    put(lib / "parts/brick.dat", "0 BFC CERTIFY CCW\n1 16 0 0 0 1 0 0 0 1 0 0 0 1 s\\sub.dat\n"
                                 "0 BFC INVERTNEXT\n1 16 40 0 0 -1 0 0 0 1 0 0 0 1 s\\sub.dat\n");
    put(lib / "parts/s/loop.dat", "1 16 0 0 0 1 0 0 0 1 0 0 0 1 s\\loop.dat\n");
    // 12, 1,200, 120,000 and 12 million triangles.
    put(lib / "parts/s/many.dat", refs(100, "stud.dat"));
    put(lib / "parts/s/big.dat", refs(100, "s\\many.dat"));
    put(lib / "parts/s/over.dat", refs(100, "s\\big.dat"));
    put(lib / "parts/fuzz.dat", "");
    return lib;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& lib = library();
  put(lib / "parts/fuzz.dat", std::string(reinterpret_cast<const char*>(data), size));
  // A fresh mesher each time: its caches are what the input is checked against.
  LdrawMesher mesher(lib);
  LdrawMesh mesh;
  try {
    mesh = mesher.mesh_file(*mesher.find_part("fuzz"));
  } catch (const Error&) {
    return 0;
  }
  if (mesh.triangles.empty() || mesh.triangles.size() > ldraw::MAX_PART_TRIANGLES) std::abort();
  // Within the size limit of the origin (the mesh stands on z = 0).
  const Bounds b = get_bbox(mesh.triangles);
  for (int k = 0; k < 6; ++k)
    if (!(std::abs(b[k]) <= ldraw::MAX_PART_SIZE_MM * (1 + 1e-9))) std::abort();
  if (binary_stl(mesh.triangles, "fuzz").size() != 84 + 50 * mesh.triangles.size()) std::abort();
  return 0;
}
