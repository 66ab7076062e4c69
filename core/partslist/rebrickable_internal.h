// Internals of rebrickable, shared with its tests.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tessaloom::core {

namespace rebrickable {

namespace detail {

// The text of a cache file: two-space indentation, one element or member per
// line, members in their order, non-ASCII as is, no final line end; numbers as
// Python's json module writes them.
std::string dump_json(const nlohmann::ordered_json& value);

// The name a set number takes in cache file names: path separators and the
// other characters that a file name cannot hold are written as %XX (and "%"
// itself), so the file always lies directly in the cache folder.
std::string cache_name(std::string_view set_num);

}  // namespace detail

}  // namespace rebrickable

}  // namespace tessaloom::core
