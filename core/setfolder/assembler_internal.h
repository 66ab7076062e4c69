// Internals of the set assembler, shared with its tests.
#pragma once

#include <string>

#include "core/base/records.h"

namespace tessaloom::core {

namespace detail {

// Set name → folder-name text: keeps Unicode letters and numbers, blanks and
// "-", drops everything else, trims blanks at both ends and turns the other
// blanks into "_". Malformed UTF-8 is first decoded leniently, so each bad
// sequence becomes U+FFFD and is dropped like any other symbol.
std::string safe_folder_name(const std::string& name);

// Colour name → colour folder name: " " → "_", then "/" → "-".
std::string safe_color_name(const std::string& name);

// Official part name → file-name text: " " → "_", "/" → "-", "\" → "-".
std::string safe_part_name(const std::string& name);

// Writes missing_parts.txt into `result.output_dir` when `result.missing` is
// non-empty; does nothing otherwise.
void write_missing(const AssemblyResult& result);

}  // namespace detail

}  // namespace tessaloom::core
