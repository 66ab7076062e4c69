// The report shown after a finished run, written once for the window and the
// command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/records.h"
#include "core/base/text.h"  // format_count, which the report's users share

namespace tessaloom::core {

// True when an output of the run failed (a 3MF file not written, the parts
// server unreachable, parts not downloaded): the run is done, with problems,
// and the command line ends with status 4.
bool finished_with_problems(const AssemblyResult& result, const std::optional<ThreeMfResult>& three_mf);

// The report's lines (without line breaks).
std::vector<std::string> report_lines(const AssemblyResult& result, const std::optional<ThreeMfResult>& three_mf,
                                      NamingMode naming_mode);

// The lines joined with "\n".
std::string report_text(const AssemblyResult& result, const std::optional<ThreeMfResult>& three_mf,
                        NamingMode naming_mode);

// The status-bar text: "Done — 7/8 parts found" and, for written 3MF files,
// " • 3 × orca 3MF".
std::string status_text(const AssemblyResult& result, const std::optional<ThreeMfResult>& three_mf);

// The success rate as a whole number, an exact half going to the even neighbour.
std::string format_success_rate(double rate);

// A size in GB (10^9 bytes, as file browsers count them), rounded up: one
// decimal from 1 GB up, two significant digits below ("0.0034").
std::string format_gb(std::uintmax_t bytes);

// A need and the free space in GB for a message that compares them, as
// format_gb gives them but the free space rounded down.
std::pair<std::string, std::string> format_gb_pair(std::uintmax_t needed, std::uintmax_t available);

}  // namespace tessaloom::core
