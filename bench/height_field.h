// The benchmarks' stand-in for a detailed part: a binary STL height field of
// grid × grid cells, two triangles each, whose corners share positions and
// whose heights need rounding. `place(i, j)` gives corner (i, j)'s X and Y.
#pragma once

#include <array>
#include <cstdint>
#include <string>

template <class Place>
std::string height_field_stl(int grid, Place place) {
  std::string stl(80, ' ');
  const std::uint32_t n = 2u * static_cast<std::uint32_t>(grid) * static_cast<std::uint32_t>(grid);
  stl.append(reinterpret_cast<const char*>(&n), 4);
  auto corner = [&](int i, int j) {
    const std::array<float, 2> xy = place(i, j);
    return std::array<float, 3>{xy[0], xy[1], static_cast<float>((i * 7 + j * 13) % 29) * 0.037f};
  };
  for (int i = 0; i < grid; ++i)
    for (int j = 0; j < grid; ++j)
      for (const auto& tri : {std::array{corner(i, j), corner(i + 1, j), corner(i + 1, j + 1)},
                              std::array{corner(i, j), corner(i + 1, j + 1), corner(i, j + 1)}}) {
        const float normal[3] = {0, 0, 1};
        stl.append(reinterpret_cast<const char*>(normal), 12);
        for (const auto& c : tri) stl.append(reinterpret_cast<const char*>(c.data()), 12);
        stl.append(2, '\0');
      }
  return stl;
}
