// STL reading (binary and ASCII) and the object model text of a large mesh.
//
//   bench_stl_mesh --benchmark_filter=Ascii
//
// BM_ReadAsciiStl/N/F  N triangles of ASCII STL, numbers written "%e" (F = 0,
//                      "1.234567e+01") or "%g" (F = 1, "12.3457", the short
//                      form OpenSCAD exports); bytes_per_second is the file's
//                      bytes read and parsed a second on one core.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/geometry/model_text.h"
#include "core/geometry/stl_mesh.h"

using namespace tessaloom::core;
namespace fs = std::filesystem;

namespace {

// A closed-looking height field of about `triangles` triangles, corners as
// 32-bit floats the way binary STL carries them.
TriangleList height_field(int triangles) {
  // side is floor(sqrt(triangles / 2)), and each cell gives two triangles. 20,000 gives side 100
  // and exactly 20,000 triangles; 200,000 gives side 316 and 199,712 triangles.
  int side = static_cast<int>(std::sqrt(triangles / 2.0));
  TriangleList mesh;
  mesh.reserve(static_cast<std::size_t>(side) * side * 2);
  // x and y step by 0.173 and 0.211 from odd offsets, and z is a sine-cosine bump of amplitude 2.5
  // around 3.2. As a result, no coordinate is a round number.
  auto corner = [](int i, int j) {
    float x = 12.7f + static_cast<float>(i) * 0.173f;
    float y = -4.1f + static_cast<float>(j) * 0.211f;
    float z = 3.2f + 2.5f * std::sin(static_cast<float>(i) * 0.05f) * std::cos(static_cast<float>(j) * 0.07f);
    return Vertex{x, y, z};
  };
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      // The cell is split along the (i+1,j)–(i,j+1) diagonal. Neighbouring triangles compute
      // shared corners with the same expression, so shared vertices are bit-identical.
      mesh.push_back(Triangle{corner(i, j), corner(i + 1, j), corner(i, j + 1)});
      mesh.push_back(Triangle{corner(i + 1, j), corner(i + 1, j + 1), corner(i, j + 1)});
    }
  return mesh;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
    // The program aborts if mkdtemp fails, since no folder would exist to write the files into.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() { fs::remove_all(path_); }
  fs::path path_;
};

// One folder serves every file written during the process and is removed at exit.
TempFolder& folder() {
  static TempFolder f;
  return f;
}

// The layout is an 80-byte zero header, a uint32 triangle count in host byte order, then one
// 50-byte record per triangle.
std::string write_binary(const TriangleList& mesh) {
  std::string bytes(80, '\0');
  auto n = static_cast<std::uint32_t>(mesh.size());
  bytes.append(reinterpret_cast<const char*>(&n), 4);
  for (const Triangle& t : mesh) {
    // The zeroed record leaves the 12-byte normal and the 2-byte attribute at zero; the nine
    // corner floats go in at offset 12.
    char rec[50] = {};
    float f[9];
    for (int k = 0; k < 3; ++k) {
      f[3 * k] = static_cast<float>(t[k].x);
      f[3 * k + 1] = static_cast<float>(t[k].y);
      f[3 * k + 2] = static_cast<float>(t[k].z);
    }
    std::memcpy(rec + 12, f, sizeof f);
    bytes.append(rec, sizeof rec);
  }
  // Every call reuses the same name, so each benchmark overwrites the previous file.
  auto path = folder().path_ / "binary.stl";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

std::string write_ascii(const TriangleList& mesh, const char* format = "%e") {
  // The one format fills all three numbers; with "%e", x at i = 0 prints as "1.270000e+01".
  const std::string vertex_line = std::string("      vertex ") + format + " " + format + " " + format + "\n";
  std::string text = "solid bench\n";
  char line[160];
  for (const Triangle& t : mesh) {
    // Every facet carries the same (0, 0, 1) normal, whatever its orientation.
    text += "  facet normal 0.000000e+00 0.000000e+00 1.000000e+00\n    outer loop\n";
    for (const Vertex& v : t) {
      int len = std::snprintf(line, sizeof line, vertex_line.c_str(), v.x, v.y, v.z);
      text.append(line, static_cast<std::size_t>(len));
    }
    text += "    endloop\n  endfacet\n";
  }
  text += "endsolid bench\n";
  auto path = folder().path_ / "ascii.stl";
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  return path.string();
}

void BM_ReadBinaryStl(benchmark::State& state) {
  // The file is written before the timed loop, so only reading is measured.
  const std::string path = write_binary(height_field(static_cast<int>(state.range(0))));
  const auto bytes = fs::file_size(path);
  for (auto _ : state) {
    TriangleList t = read_stl_triangles(path);
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadBinaryStl)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_ReadAsciiStl(benchmark::State& state) {
  const std::string path =
      write_ascii(height_field(static_cast<int>(state.range(0))), state.range(1) == 0 ? "%e" : "%g");
  const auto bytes = fs::file_size(path);
  for (auto _ : state) {
    TriangleList t = read_stl_triangles(path);
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadAsciiStl)->Args({20000, 0})->Args({20000, 1})->Unit(benchmark::kMillisecond);

void BM_BuildObjectModel(benchmark::State& state) {
  const TriangleList mesh = height_field(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The object id is fixed at 10000.
    std::string model = build_object_model(10000, mesh);
    benchmark::DoNotOptimize(model.data());
  }
  // Items count corners, three per triangle, so items_per_second is corners per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mesh.size() * 3));  // corners
  state.counters["triangles"] = static_cast<double>(mesh.size());
}
BENCHMARK(BM_BuildObjectModel)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_Round4(benchmark::State& state) {
  // v moves by a small step each iteration, so round4 never sees the same input twice and its call
  // cannot be hoisted out of the loop.
  double v = -123.456789012345;
  for (auto _ : state) {
    benchmark::DoNotOptimize(round4(v));
    v += 0.000123456789;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Round4);

}  // namespace

BENCHMARK_MAIN();
