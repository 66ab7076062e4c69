/*
 * Builds STL files as byte strings: binary ones from facet corners with an optional wrong count,
 * and a fixed one-triangle ASCII one.
 */
#include "stl_fixture.h"

#include <algorithm>
#include <cstring>

namespace tessaloom::test {

std::string binary_stl(const std::vector<StlFacet>& facets, std::optional<std::uint32_t> declared_count,
                       const std::string& header) {
  std::string out(80, '\0');
  // A longer header is cut at 80 bytes; a shorter one leaves zero padding.
  std::memcpy(out.data(), header.data(), std::min<std::size_t>(header.size(), 80));
  std::uint32_t count = declared_count.value_or(static_cast<std::uint32_t>(facets.size()));
  // The count goes out little-endian, byte by byte, whatever the host order: 2 becomes 02 00 00
  // 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((count >> (8 * i)) & 0xFF);
  for (const StlFacet& f : facets) {
    char record[50] = {};
    // Each 50-byte record is a 12-byte normal, nine floats copied in host byte order, then a
    // 2-byte attribute count.
    std::memcpy(record + 12, f.data(), 36);  // normal left zero, attribute count 0
    out.append(record, sizeof record);
  }
  return out;
}

std::string ascii_stl(const std::string& name) {
  return "solid " + name +
         "\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 0 1 0\n"
         "  endloop\n endfacet\nendsolid " +
         name + "\n";
}

}  // namespace tessaloom::test
