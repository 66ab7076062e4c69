// The fetch's own steps, for its tests: not part of the module's interface
// (ldraw_fetch.h).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/sources/ldraw_fetch.h"

namespace tessaloom::core::ldraw_fetch::detail {

// Unpacks the library archive `archive` into the new folder `into` (its
// parent must exist): the entries under "ldraw/" without that prefix; others
// are skipped. Refuses (Error, nothing left in `into`'s place) a file that
// is not a ZIP archive, an archive without ldraw/parts/ and ldraw/p/, an
// entry whose name would leave the folder (absolute, "..", a backslash, a
// drive letter) or that is a link, encrypted or named twice, and an archive
// past `limits`. Gives the number of files written.
std::uint64_t unpack(const std::filesystem::path& archive, const std::filesystem::path& into,
                      const Limits& limits, const Progress& progress = {}, const StopFlag* stop = nullptr);

// The files beside `dir` ("{dir}.tessaloom-…"): what is known of the
// installed copy and of a download under way, the download itself, and the
// lock of a running fetch.
std::filesystem::path state_file(const std::filesystem::path& dir);
std::filesystem::path download_file(const std::filesystem::path& dir);
std::filesystem::path lock_file(const std::filesystem::path& dir);

}  // namespace tessaloom::core::ldraw_fetch::detail
