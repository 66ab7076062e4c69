// LDraw fixtures shared by the mesher and the library tests: parts that ask
// for far more than a printable part has, and a way to see what they cost.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace tessaloom::test {

// One triangle of 10 LDU in p/tri.dat, and a part `name` in parts/ (with
// levels in parts/s/) that nests 100 references four deep: 100⁴ triangles
// from files of a few kilobytes.
inline void write_reference_bomb(const std::filesystem::path& lib, const std::string& name) {
  write_file(lib / "p/tri.dat", "0 BFC CERTIFY CCW\n3 16 0 0 0 10 0 0 0 0 10\n");
  auto hundred = [](const std::string& ref) {
    std::string text = "0 BFC CERTIFY CCW\n";
    for (int i = 0; i < 100; ++i) text += "1 16 " + std::to_string(i) + " 0 0 1 0 0 0 1 0 0 0 1 " + ref + "\n";
    return text;
  };
  write_file(lib / ("parts/s/" + name + "1.dat"), hundred("tri.dat"));
  write_file(lib / ("parts/s/" + name + "2.dat"), hundred("s\\" + name + "1.dat"));
  write_file(lib / ("parts/s/" + name + "3.dat"), hundred("s\\" + name + "2.dat"));
  write_file(lib / ("parts/" + name + ".dat"), hundred("s\\" + name + "3.dat"));
}

// Resets the process's peak resident size where Linux allows it, so that
// peak_rss_mb() measures what follows.
inline void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The peak resident size in MB: VmHWM, else getrusage's (never reset).
inline double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace tessaloom::test
