// The report shown after a finished run, written once for the window and the
// command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace tessaloom::core {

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

}  // namespace tessaloom::core
