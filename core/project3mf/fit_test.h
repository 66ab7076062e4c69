// The fit test: a small project of a 2×2 brick and a 2×2 plate converted from
// the LDraw library at five stud allowances, in a row, so that one print shows
// which allowance makes printed parts clutch best on this printer.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/records.h"
#include "core/base/run_control.h"
#include "core/sources/ldraw_options.h"

namespace tessaloom::core {

// The allowances of the test, mm, in the order they stand on the plate (left to right).
inline constexpr std::array<double, 5> FIT_TEST_ALLOWANCES = {-0.10, -0.05, 0.0, 0.05, 0.10};
// The parts of each pair: a 2×2 brick and a 2×2 plate.
inline constexpr std::array<const char*, 2> FIT_TEST_PARTS = {"3003", "3022"};

struct FitTestResult {
  std::filesystem::path project;  // "{output_dir}/fit_test_{slicer}.3mf"
  std::vector<PlatePicture> pictures;
};

// A part's name in the project: "3003 at -0.10 mm", "3022 at +0.05 mm".
std::string fit_test_name(const std::string& part, double allowance_mm);

// Converts the test's parts at each allowance (`options` gives the rest of
// the conversion; its own allowance is not used) from the LDraw library at
// `ldraw_dir`, caching them in `cache_dir` (the library's usual cache when
// empty), and writes the project into `output_dir` (created when missing).
// Throws Error when the library lacks a part or a conversion or the project
// fails, with the cause; Stopped once the control's stop is requested.
FitTestResult write_fit_test(const std::filesystem::path& output_dir, SlicerVariant slicer,
                             const std::filesystem::path& ldraw_dir, const LdrawOptions& options = {},
                             const std::filesystem::path& cache_dir = {}, const RunControl& control = {});

}  // namespace tessaloom::core
