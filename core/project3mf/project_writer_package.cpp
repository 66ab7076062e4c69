// The package: the template read, entries set in order, and the new project
// finished and put in place.
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"

#include <cstdint>
#include <system_error>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/text.h"
#include "core/base/zip_reader.h"
#include "core/base/zip_writer.h"

namespace tessaloom::core::detail {

namespace fs = std::filesystem;

std::string& text_entry(Package& package, std::string_view name) {
  std::string* text = package.find(name);
  if (!text) throw Error("The template has no entry '" + std::string(name) + "'");
  if (!is_valid_utf8(*text)) throw Error("The template entry '" + std::string(name) + "' is not valid UTF-8");
  return *text;
}

// replaces; a new file keeps the temporary file's mode, that of any new file
// (0666 less the umask).
void move_into_place(const fs::path& tmp, const fs::path& dest) {
  std::error_code ec;
  auto perms = fs::status(dest, ec).permissions();
  if (!ec && perms != fs::perms::unknown) fs::permissions(tmp, perms, ec);
  fs::rename(tmp, dest, ec);
  if (ec) throw Error("Cannot write '" + path_to_utf8(dest) + "': " + ec.message());
}

// The template package, less its pictures (the project gets its own).
Package read_template(const fs::path& template_path) {
  std::vector<std::pair<std::string, std::string>> template_entries;
  for (auto& entry : read_zip_entries(template_path)) {
    if (!entry.first.ends_with(".png")) template_entries.push_back(std::move(entry));
  }
  return Package(std::move(template_entries));
}

// The entries not streamed yet, then the directory of every entry in package order.
void finish_package(const Package& package, const std::set<std::string>& streamed, ZipWriter& zip,
                    const StopFlag* stop) {
  std::vector<std::string> order;
  for (const auto& [name, data] : package.entries()) {
    order.push_back(name);
    if (streamed.count(name)) continue;
    stop_point(stop, "Stopped while writing the package");
    zip.add(name, data);
  }
  zip.finish(order);
}

std::vector<std::pair<std::string, std::string>> read_zip_entries(const std::filesystem::path& path) {
  ZipReader zip(path);
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::uint64_t i = 0; i < zip.size(); ++i) {
    std::optional<std::string> name = zip.name(i);
    if (!name) throw Error("Cannot read the entry names of '" + path_to_utf8(path) + "'");
    entries.emplace_back(*name, zip.read(i));
  }
  return entries;
}

std::optional<std::string> read_zip_entry(const std::filesystem::path& path, const std::string& name) {
  ZipReader zip(path);
  const std::optional<std::uint64_t> index = zip.locate(name);
  if (!index) return std::nullopt;
  return zip.read(*index);
}

void write_zip_entries(const std::vector<std::pair<std::string, std::string>>& entries,
                       const std::filesystem::path& path, const StopFlag* stop) {
  stop_point(stop, "Stopped before writing the package");
  ZipWriter zip(path);
  for (const auto& [name, data] : entries) {
    if (stop_requested(stop)) {
      std::error_code ec;
      fs::remove(path, ec);
      throw Stopped("Stopped while writing the package");
    }
    zip.add(name, data);
  }
  zip.finish();
}

}  // namespace tessaloom::core::detail
