/*
 * Finds the resource folder, meaning one that holds ldraw/ or templates/. It tries <exe
 * dir>/../share/tessaloom first, then the program's own folder, and otherwise falls back to the
 * compiled-in source tree; the answer is computed once and reused.
 */
#include "resources.h"

#include <system_error>

#include "config.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

bool holds_resources(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "ldraw", ec) || fs::is_directory(dir / "templates", ec);
}

fs::path program_dir() {
  std::error_code ec;
  // /proc/self/exe exists only on Linux; when it cannot be read, the result is empty and only the
  // source tree remains as a candidate.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

fs::path find_root() {
  // A packaged build: resources installed beside the program.
  if (fs::path dir = program_dir(); !dir.empty()) {
    for (const fs::path& candidate : {dir.parent_path() / "share" / "tessaloom", dir}) {
      if (holds_resources(candidate)) return candidate;
    }
  }
  return fs::path(TESSALOOM_SOURCE_DIR);
}

}  // namespace

fs::path resource_root() {
  // A function-local static is initialised once, and the language makes that first initialisation
  // thread-safe.
  static const fs::path root = find_root();
  return root;
}

fs::path resource_path(std::string_view relative) {
  // relative_path drops any leading root, so "/templates/x" still lands under the resource root.
  return resource_root() / fs::path(std::string(relative)).relative_path();
}

}  // namespace tessaloom::core
