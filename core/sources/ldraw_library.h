// The third STL source: a part that neither the STL library nor the parts
// server has is converted from the user's LDraw parts library and kept as a
// binary STL in a cache in the user's home folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/records.h"
#include "core/sources/ldraw_mesh.h"

namespace tessaloom::core {

namespace ldraw_library {

// The default cache folder: ~/.tessaloom/ldraw_stl ($HOME at the time of the call).
std::filesystem::path default_cache_dir();

// Where a library fetched by the program goes: $XDG_DATA_HOME/tessaloom/ldraw
// when XDG_DATA_HOME is an absolute path, else ~/.local/share/tessaloom/ldraw.
std::filesystem::path fetched_library_dir();

// Places where an LDraw library is looked for when none is configured, after
// $LDRAWDIR (the LDraw convention): fetched_library_dir(), ~/ldraw, then /usr/share/ldraw.
std::vector<std::filesystem::path> default_library_dirs();

// True when `dir` holds the folders parts/ and p/ (in any letter case).
bool is_library_dir(const std::filesystem::path& dir);

// The LDraw library to use: `configured` when it is not empty (throws Error
// when that folder is not an LDraw library), else $LDRAWDIR, else the first of
// default_library_dirs() that is a library; nothing when none is.
std::optional<std::filesystem::path> find_library_dir(const std::string& configured);

// The library's version line: "0 !LDRAW_ORG …" of LDConfig.ldr, else the
// first line of CAreadme.txt that names an update; empty when neither has one.
std::string library_version(const std::filesystem::path& dir);

}  // namespace ldraw_library

class LdrawLibrary : public StlSource {
 public:
  // Smallest acceptable cached STL file: the header and one triangle.
  static constexpr std::uintmax_t MIN_STL_BYTES = 84 + 50;

  // The library's licence texts, which the cache keeps a copy of (the STL
  // files there are made from the library's parts).
  static constexpr const char* LICENCE_FILES[] = {"CAreadme.txt", "CAlicense4.txt"};

  // Creates the cache folder with its parents (throws Error with the system's
  // message if that fails, and for options that LdrawMesher refuses) and
  // copies the library's LICENCE_FILES into it.
  explicit LdrawLibrary(std::filesystem::path library_dir,
                        std::optional<std::filesystem::path> cache_dir = std::nullopt,
                        LdrawOptions options = {});

  // One part (the number itself or its base number) or nothing; a part that
  // cannot be converted is logged and counts as not found. `prefer_supports`
  // is ignored. Safe to call from several threads.
  std::vector<LibraryPart> find(const std::string& part_num, bool prefer_supports = false) override;

  // Why the last find() of `part_num` gave nothing although the library has
  // a file for it: the conversion's error ("too complex: …", "damaged: …");
  // empty once a find() of it succeeds. Safe to call from several threads,
  // also while another converts.
  std::string find_failure(const std::string& part_num) const override;

  // Where the STL of `part_file` goes: "{cache}/{key}/{part}.stl", the key
  // made from the conversion's options, the library's version line and the
  // part's "!LDRAW_ORG" line (or, without it, the file's size and time), so an
  // updated part or other options convert anew.
  std::filesystem::path _cache_path(const std::filesystem::path& part_file) const;
  // The part's STL, converted when the cache has none; nothing when the
  // library has no file for it or the conversion fails (the cause, then, in
  // `failure` when given). A failed conversion leaves no file in the cache.
  std::optional<LibraryPart> _get_or_convert(const std::string& part_num, std::string* failure = nullptr);

  std::filesystem::path library_dir;
  std::filesystem::path cache_dir;
  std::string version;
  // As the mesher took them (the allowance in whole micrometres).
  const LdrawOptions& options() const { return mesher_.options(); }

 private:
  std::mutex mutex_;
  LdrawMesher mesher_;
  // Part number asked → why its conversion failed; its own lock, so that the
  // report can ask while a conversion runs.
  mutable std::mutex failures_mutex_;
  std::unordered_map<std::string, std::string> failures_;
};

}  // namespace tessaloom::core
