// The LDraw parts library in one step: the official complete archive is
// downloaded (going on where a broken download ended), checked, unpacked
// into a folder beside the target and put in its place whole, so the target
// holds the old library or the new one, never part of one. A later fetch asks
// the server whether its copy is newer (the ETag and Last-Modified of the
// installed copy are kept in a small file beside the library) and replaces
// the library only then. Nothing is fetched unless the user asks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/stop.h"

namespace tessaloom::core::ldraw_fetch {

// The archive's address: $TESSALOOM_LDRAW_URL when set, else the build's
// TESSALOOM_LDRAW_URL.
std::string library_url();

// Where a fetch puts the library when given no folder: ldraw_library::fetched_library_dir(),
// which runs look in. Throws Error when the home folder is unknown.
std::filesystem::path default_dir();

// The LDraw library that a run finds with `configured` as its LDraw folder
// (ldraw_library::find_library_dir), or nothing, also for a configured
// folder that is no library. For front ends that do not include the mesh
// headers behind ldraw_library.h (Qt's keywords clash with them).
std::optional<std::filesystem::path> library_found(const std::string& configured);
bool is_library(const std::filesystem::path& dir);

// What an archive may take. The official one is about 90 MB and unpacks to
// about 500 MB in some 20,000 files; its largest file has a few MB.
struct Limits {
  std::uint64_t max_archive_bytes = 1'000'000'000;
  std::uint64_t max_unpacked_bytes = 4'000'000'000;
  std::uint64_t max_entry_bytes = 256ull << 20;
  std::uint64_t max_entries = 250'000;
};

// How a fetch goes on: the stage, and done of total (bytes while
// downloading, files while unpacking; total 0 when not known).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& stage)>;

struct Options {
  std::string url;                // empty: library_url()
  std::filesystem::path ca_file;  // empty: http::default_ca_bundle()
  Limits limits;
  Progress progress;
  const StopFlag* stop = nullptr;
  // Tries of a download whose body breaks off, each going on from the last.
  int attempts = 3;
};

enum class Outcome { INSTALLED, UPDATED, UP_TO_DATE };

struct Result {
  Outcome outcome = Outcome::INSTALLED;
  std::filesystem::path dir;
  std::string version;            // ldraw_library::library_version() of the library in place
  std::uint64_t files = 0;        // files unpacked; 0 when up to date
  std::uintmax_t resumed_at = 0;  // the download went on from this many bytes of an earlier one
};

// Fetches the library into `dir` (made with its parents when missing). A
// folder that exists must be empty or hold an LDraw library. Throws Error
// (the download failed, the archive is not the LDraw library or holds an
// entry that is unsafe or too large, the folder cannot be written) or
// Stopped; `dir` is then as it was. A download that broke off or was stopped
// is kept beside `dir` and the next fetch goes on from it where the server
// allows (HTTP Range), else starts again. Two fetches into one folder at once
// are refused.
Result fetch_library(const std::filesystem::path& dir, const Options& options = {});

// What a fetch did, in one line: "The LDraw parts library is up to date: …".
std::string result_text(const Result& result);


}  // namespace tessaloom::core::ldraw_fetch
