// Helpers shared by the 3MF patcher tests: STL fixtures, package reading,
// the Python reader and a lib3mf check.
#pragma once

#include <gtest/gtest.h>
#include <lib3mf/Model/COM/NMR_DLLInterfaces.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"
#include "test_support.h"

namespace tessaloom::test {

namespace fs = std::filesystem;

// The TESSALOOM_SOURCE_DIR environment variable wins when set; otherwise the source tree is taken
// as two levels above TESSALOOM_TEST_DATA_DIR.
inline fs::path source_dir() {
  const char* dir = std::getenv("TESSALOOM_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(TESSALOOM_TEST_DATA_DIR).parent_path().parent_path();
}

// Only SlicerVariant::ORCA gets the Orca template; every other variant gets the Bambu one.
inline fs::path template_file(core::SlicerVariant v) {
  return source_dir() / "templates" /
         (v == core::SlicerVariant::ORCA ? "template_orca.3mf" : "template_bambu.3mf");
}

// A binary STL of `triangles` (nine floats each).
inline std::string binary_stl(const std::vector<std::array<float, 9>>& triangles) {
  // An 80-byte header of spaces, then the triangle count as 4 raw bytes in the host's byte order,
  // so the file has 84 + 50 × n bytes (one triangle gives 134).
  std::string data(80, ' ');
  auto put = [&](const void* p, std::size_t n) { data.append(static_cast<const char*>(p), n); };
  std::uint32_t n = static_cast<std::uint32_t>(triangles.size());
  put(&n, 4);
  for (const auto& t : triangles) {
    // Each record is a zero normal (12 bytes), the nine floats as given (36 bytes) and a zero
    // attribute word (2 bytes).
    float normal[3] = {0, 0, 0};
    put(normal, 12);
    put(t.data(), 36);
    std::uint16_t attr = 0;
    put(&attr, 2);
  }
  return data;
}

// A tetrahedron with edge `size`, placed off centre so that centring shows.
inline std::string tetrahedron_stl(float size) {
  // One corner stands at (3, 3, 3), and three edges of length s run from it along the axes; the
  // four triangles are the three faces at that corner and the slanted face.
  float o = 3.0f, s = size;
  return binary_stl({{o, o, o, o + s, o, o, o, o + s, o},
                     {o, o, o, o, o, o + s, o + s, o, o},
                     {o, o, o, o, o + s, o, o, o, o + s},
                     {o + s, o, o, o, o, o + s, o, o + s, o}});
}

// Entries keyed by name; if a name appears twice, the later entry's data replaces the earlier.
inline std::map<std::string, std::string> entry_map(const fs::path& package) {
  std::map<std::string, std::string> out;
  for (auto& [name, data] : core::detail::read_zip_entries(package)) out[name] = std::move(data);
  return out;
}

// Names in the order read_zip_entries returns them, duplicates kept.
inline std::vector<std::string> entry_names(const fs::path& package) {
  std::vector<std::string> out;
  for (auto& e : core::detail::read_zip_entries(package)) out.push_back(e.first);
  return out;
}

// Runs a command and returns its standard output; fails the test on a non-zero exit.
inline std::string run_command(const std::string& command) {
  // If popen fails, the test is marked failed and an empty string comes back; a non-zero exit also
  // fails the test, but whatever was read is still returned.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Wraps the text in single quotes; each quote inside becomes '\'' (close, escaped quote, reopen),
// so "it's" becomes 'it'\''s'.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What lib3mf (non-strict) makes of a package.
struct Lib3mfView {
  std::string error;           // empty when the package was read
  int mesh_objects = 0;        // mesh objects with at least one triangle
  int empty_meshes = 0;        // mesh objects without triangles
  int components_objects = 0;  // objects made of components
  // Components whose target cannot be fetched, is not a mesh or has no triangles.
  int unresolved_components = 0;
  int build_items = 0;
};

inline Lib3mfView read_with_lib3mf(const fs::path& package) {
  using namespace NMR;
  // When reading fails, only error is filled and every count stays zero.
  Lib3mfView view;
  PLib3MFModel* model = nullptr;
  if (lib3mf_createmodel(&model) != LIB3MF_OK) {
    view.error = "createmodel";
    return view;
  }
  PLib3MFModelReader* reader = nullptr;
  lib3mf_model_queryreader(model, "3mf", &reader);
  lib3mf_reader_setstrictmodeactive(reader, false);
  if (lib3mf_reader_readfromfileutf8(reader, package.string().c_str()) != LIB3MF_OK) {
    DWORD code = 0;
    LPCSTR msg = nullptr;
    lib3mf_getlasterror(reader, &code, &msg);
    view.error = "read failed: " + std::to_string(code) + " " + (msg ? msg : "");
  } else {
    PLib3MFModelResourceIterator* it = nullptr;
    lib3mf_model_getobjects(model, &it);
    // Reused as the "more" flag for both the object iterator and the build-item iterator.
    BOOL more = false;
    while (lib3mf_resourceiterator_movenext(it, &more) == LIB3MF_OK && more) {
      PLib3MFModelResource* res = nullptr;
      lib3mf_resourceiterator_getcurrent(it, &res);
      BOOL is_mesh = false, is_comp = false;
      lib3mf_object_ismeshobject(res, &is_mesh);
      lib3mf_object_iscomponentsobject(res, &is_comp);
      if (is_mesh) {
        DWORD tris = 0;
        lib3mf_meshobject_gettrianglecount(res, &tris);
        (tris > 0 ? view.mesh_objects : view.empty_meshes)++;
      } else if (is_comp) {
        view.components_objects++;
        DWORD count = 0;
        lib3mf_componentsobject_getcomponentcount(res, &count);
        for (DWORD i = 0; i < count; ++i) {
          PLib3MFModelComponent* comp = nullptr;
          PLib3MFModelObjectResource* target = nullptr;
          lib3mf_componentsobject_getcomponent(res, i, &comp);
          BOOL target_is_mesh = false;
          DWORD tris = 0;
          // The chain stops at the first step that fails, and any failure lands in the else
          // branch, so a missing target and an empty mesh count alike.
          if (comp && lib3mf_component_getobjectresource(comp, &target) == LIB3MF_OK && target &&
              lib3mf_object_ismeshobject(target, &target_is_mesh) == LIB3MF_OK && target_is_mesh &&
              lib3mf_meshobject_gettrianglecount(target, &tris) == LIB3MF_OK && tris > 0) {
          } else {
            view.unresolved_components++;
          }
          // Each component and its target are released on every pass, whichever branch ran.
          if (target) lib3mf_release(target);
          if (comp) lib3mf_release(comp);
        }
      }
      // Each resource from getcurrent is released before the iterator moves on.
      lib3mf_release(res);
    }
    lib3mf_release(it);
    PLib3MFModelBuildItemIterator* items = nullptr;
    lib3mf_model_getbuilditems(model, &items);
    while (lib3mf_builditemiterator_movenext(items, &more) == LIB3MF_OK && more) view.build_items++;
    lib3mf_release(items);
  }
  // Released on both the success and the failure path, the reader before the model it came from.
  lib3mf_release(reader);
  lib3mf_release(model);
  return view;
}

}  // namespace tessaloom::test
