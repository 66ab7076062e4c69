// Finds the resources that ship with the program (ldraw/, templates/, certs/).
#pragma once

#include <filesystem>
#include <string_view>

namespace tessaloom::core {

// The resource root joined with `relative` ("templates/template_orca.3mf").
// Does not check that the file exists.
std::filesystem::path resource_path(std::string_view relative);

// The resource root: an installed data folder next to the program
// (<prefix>/share/tessaloom beside <prefix>/bin, or the program's own folder
// when it holds the resources), else the source tree.
std::filesystem::path resource_root();

}  // namespace tessaloom::core
