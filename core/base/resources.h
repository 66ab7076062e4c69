// Finds the resources that ship with the program (ldraw/, templates/, certs/)
// and its icon.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessaloom::core {

// The resource root joined with `relative` ("templates/template_orca.3mf").
// Does not check that the file exists.
std::filesystem::path resource_path(std::string_view relative);

// The resource root of this process, found once from the program's own
// location by find_resource_root().
std::filesystem::path resource_root();

// The resource root for a program in `program_dir`, so that an installed, an
// unpacked or a moved copy works and no build path is baked into the program:
//  1. <program_dir>/../share/tessaloom — the installed layout (bin/ beside share/);
//  2. <build>/share/tessaloom — a program inside a build tree (the nearest
//     folder above it that holds CMakeCache.txt), where CMake links the
//     resources of the source tree;
// a candidate counts only when it holds ldraw/ or templates/. With neither,
// the installed location, so that messages name the place that was expected.
std::filesystem::path find_resource_root(const std::filesystem::path& program_dir);

// The program's scalable icon in the hicolor theme beside the resource root
// (<prefix>/share/icons/hicolor/scalable/apps/<app id>.svg).
std::filesystem::path icon_path();

}  // namespace tessaloom::core
