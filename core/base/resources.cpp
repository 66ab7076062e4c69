/*
 * Locates the shipped data directory. The installed share/tessaloom beside the program's folder
 * comes first; failing that, the share/tessaloom of the nearest build tree above the program. The
 * program's folder is read from /proc/self/exe, and when that link cannot be read the folder is
 * empty, which leaves the relative path share/tessaloom.
 */
#include "core/base/resources.h"

#include <system_error>

#include "core/config.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

bool holds_resources(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "ldraw", ec) || fs::is_directory(dir / "templates", ec);
}

fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

fs::path data_dir_of(const fs::path& prefix) {
  return prefix / "share" / "tessaloom";
}

}  // namespace

fs::path find_resource_root(const fs::path& program_dir) {
  const fs::path dir = program_dir.lexically_normal();
  const fs::path installed = data_dir_of(dir.parent_path());
  if (holds_resources(installed)) return installed;

  std::error_code ec;
  // The walk climbs to the filesystem root but stops at the first folder holding CMakeCache.txt,
  // even when that folder has no resources.
  for (fs::path up = dir; !up.empty(); up = up.parent_path()) {
    if (fs::is_regular_file(up / "CMakeCache.txt", ec)) {
      if (holds_resources(data_dir_of(up))) return data_dir_of(up);
      break;  // the nearest build tree is the program's own; one further up is not
    }
    if (up == up.root_path()) break;
  }
  return installed;
}

fs::path resource_root() {
  // Found once per process; later moves of the program are not seen.
  static const fs::path root = find_resource_root(program_dir());
  return root;
}

fs::path resource_path(std::string_view relative) {
  // relative_path() drops any leading root, so "/templates/x" still lands under the resource root.
  return resource_root() / fs::path(std::string(relative)).relative_path();
}

fs::path icon_path() {
  return resource_root().parent_path() / "icons" / "hicolor" / "scalable" / "apps" /
         (std::string(config::APP_ID) + ".svg");
}

}  // namespace tessaloom::core
