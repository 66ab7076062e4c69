// Small STL files for tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaloom::test {

// Three corners of one facet: x1 y1 z1 x2 y2 z2 x3 y3 z3.
using StlFacet = std::array<float, 9>;

// Bytes of a binary STL: 80-byte header (`header` padded with zeros), the facet
// count (`declared_count` or the number of facets), the records.
std::string binary_stl(const std::vector<StlFacet>& facets, std::optional<std::uint32_t> declared_count = {},
                       const std::string& header = "binary");

// A one-facet ASCII STL whose solid is named `name`, so that tests can tell
// the files of a library apart by their bytes.
std::string ascii_stl(const std::string& name);

}  // namespace tessaloom::test
