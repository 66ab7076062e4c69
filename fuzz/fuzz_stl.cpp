// The STL reader and the model text built from what it reads. Reading never
// throws; the model text must never hold a non-finite number.
#include <cstdlib>

#include "core/geometry/model_text.h"
#include "core/geometry/stl_mesh.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = tessaloom::fuzz::write_input(data, size, "part.stl");
  const tessaloom::core::StlReadResult stl = tessaloom::core::read_stl(path.string());
  if (stl.triangles.empty()) {
    if (stl.problem.empty()) std::abort();  // every empty result says why
    return 0;
  }
  const std::string model = tessaloom::core::build_object_model(10000, stl.triangles);
  if (model.find("nan") != std::string::npos || model.find("inf") != std::string::npos) std::abort();
  return 0;
}
