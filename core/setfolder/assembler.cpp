#include "core/setfolder/assembler.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/text.h"
#include "core/geometry/stl_mesh.h"
#include "core/setfolder/assembler_internal.h"
#include "core/setfolder/set_folder.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* ELLIPSIS = "\u2026";
constexpr const char* ARROW = " \u2192 ";

std::string replace_chars(std::string s, std::string_view from, char to) {
  for (char& c : s)
    if (from.find(c) != std::string_view::npos) c = to;
  return s;
}

// The colour folder's name. Besides the usual rule, "\" becomes "-" and a name
// made only of dots becomes underscores, so a colour name can never name a
// folder outside the set folder; a colour without a name goes to "Unknown",
// never to the top of the set folder.
std::string color_folder_name(const std::string& color_name) {
  if (color_name.empty()) return "Unknown";
  std::string name = replace_chars(detail::safe_color_name(color_name), "\\", '-');
  if (name == "." || name == "..") name = replace_chars(name, ".", '_');
  return name;
}

void make_folder(const fs::path& path, bool with_parents) {
  std::error_code ec;
  if (with_parents)
    fs::create_directories(path, ec);
  else
    fs::create_directory(path, ec);
  if (ec) throw fs_error(ec, path);
}

enum class Origin { LOCAL, LOCAL_BASE, SERVER, LDRAW };

struct Hit {
  LibraryPart part;
  Origin origin;
};

// Whether a file gives triangles, each file looked at once per run: a file
// that gives none (random bytes, an HTML page, an empty file) is no part, and
// the next file or source is asked instead.
class FileCheck {
 public:
  // Why `file` gives no triangles, or nothing when it gives some.
  const std::optional<std::string>& problem(const fs::path& file) {
    auto [it, fresh] = seen_.try_emplace(file);
    if (fresh) it->second = stl_problem(file);
    return it->second;
  }

 private:
  std::map<fs::path, std::optional<std::string>> seen_;
};

// The first of `files` that gives triangles; the others' problems go to `why`.
std::optional<LibraryPart> first_usable(std::vector<LibraryPart>& files, FileCheck& check,
                                        std::vector<std::string>* why, const std::string& where) {
  for (LibraryPart& file : files) {
    const std::optional<std::string>& problem = check.problem(file.path);
    if (!problem) return std::move(file);
    if (why)
      why->push_back(where + path_to_utf8(file.path.filename()) + " gives no triangles (" + *problem + ")");
  }
  return std::nullopt;
}

// The local library's file for a line: the number itself, else its moulded
// part or base number (numbers_to_try).
std::optional<Hit> find_local(StlSource& library, const std::string& part_num, bool prefer_supports,
                              FileCheck& check, std::vector<std::string>* why = nullptr) {
  const std::vector<std::string> numbers = numbers_to_try(part_num);
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    auto files = library.find(numbers[k], prefer_supports);
    if (auto file = first_usable(files, check, why, ""))
      return Hit{std::move(*file), k == 0 ? Origin::LOCAL : Origin::LOCAL_BASE};
  }
  return std::nullopt;
}

// Every source that the source mode allows, in the order they are asked.
struct Sources {
  StlSource* library;  // null when not allowed
  StlSource* remote;   // null when not allowed
  StlSource* ldraw;
  bool prefer_supports;
};

Sources allowed_sources(StlSource* library, StlSource* remote_library, StlSource* ldraw_library,
                        bool prefer_supports, SourceMode source_mode) {
  const bool local = source_mode == SourceMode::LOCAL_ONLY || source_mode == SourceMode::LOCAL_SERVER;
  const bool server = source_mode == SourceMode::LOCAL_SERVER || source_mode == SourceMode::SERVER_ONLY;
  return {library && local ? library : nullptr, remote_library && server ? remote_library : nullptr,
          ldraw_library, prefer_supports};
}

// The file for one line: the local library (the number, then its base
// number), the parts server, the LDraw library; a file that gives no
// triangles counts as none. `say` hears the slow steps; `why`, when given,
// gets the reason for each file or source that had the part but failed.
std::optional<Hit> find_file(const Sources& src, const SetPart& line, FileCheck& check,
                             const std::function<void(const std::string&)>& say,
                             std::vector<std::string>* why = nullptr) {
  std::optional<Hit> hit;
  if (src.library) hit = find_local(*src.library, line.part_num, src.prefer_supports, check, why);
  if (!hit && src.remote) {
    if (say) say("Downloading " + line.part_num + " from server" + ELLIPSIS);
    auto files = src.remote->find(line.part_num, src.prefer_supports);
    if (auto file = first_usable(files, check, why, "the server's ")) {
      hit = Hit{std::move(*file), Origin::SERVER};
    } else if (files.empty() && why) {
      if (std::string failure = src.remote->find_failure(line.part_num); !failure.empty())
        why->push_back(failure);
    }
  }
  if (!hit && src.ldraw) {
    if (say) say("Converting " + line.part_num + " from LDraw" + ELLIPSIS);
    auto files = src.ldraw->find(line.part_num, src.prefer_supports);
    if (auto file = first_usable(files, check, why, "LDraw's ")) {
      hit = Hit{std::move(*file), Origin::LDRAW};
    } else if (files.empty() && why) {
      if (std::string failure = src.ldraw->find_failure(line.part_num); !failure.empty())
        why->push_back("LDraw: " + failure);
    }
  }
  return hit;
}

std::uintmax_t saturating_add(std::uintmax_t a, std::uintmax_t b) {
  return b > std::numeric_limits<std::uintmax_t>::max() - a ? std::numeric_limits<std::uintmax_t>::max()
                                                            : a + b;
}

std::uintmax_t saturating_mul(std::uintmax_t a, std::uintmax_t b) {
  if (a != 0 && b > std::numeric_limits<std::uintmax_t>::max() / a)
    return std::numeric_limits<std::uintmax_t>::max();
  return a * b;
}

}  // namespace

CopyPlan plan_copies(const std::vector<SetPart>& parts, StlSource* library, bool prefer_supports,
                      SourceMode source_mode, StlSource* remote_library, StlSource* ldraw_library,
                      std::uintmax_t block_size, const RunControl& control) {
  const Sources src = allowed_sources(library, remote_library, ldraw_library, prefer_supports, source_mode);
  if (block_size == 0) block_size = 1;
  // A part number's file, and so its size, is the same in every colour.
  std::map<std::string, std::optional<std::uintmax_t>> size_of;
  FileCheck check;
  CopyPlan plan;
  const int total = static_cast<int>(parts.size());
  for (int i = 0; i < total; ++i) {
    control.stop_point();
    const SetPart& line = parts[static_cast<std::size_t>(i)];
    control.report(i, total, "Checking " + line.part_num + " (" + line.color_name + ")" + ELLIPSIS);
    if (is_sticker(line.part_num)) continue;  // not printed: no copy
    auto [it, fresh] = size_of.try_emplace(line.part_num);
    if (fresh) {
      if (auto hit = find_file(src, line, check, {})) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(hit->part.path, ec);
        // A file that cannot be measured fails at its copy, with the system's message.
        if (!ec) it->second = (size + block_size - 1) / block_size * block_size;
      }
    }
    if (!it->second || line.quantity <= 0) continue;
    const auto copies = static_cast<std::uintmax_t>(line.quantity);
    plan.copies += copies;
    plan.bytes = saturating_add(plan.bytes, saturating_mul(copies, *it->second));
  }
  return plan;
}

std::vector<std::string> server_part_nums(const std::vector<SetPart>& parts, StlSource* library,
                                           bool prefer_supports, SourceMode source_mode) {
  std::vector<std::string> nums;
  if (source_mode == SourceMode::LOCAL_ONLY || source_mode == SourceMode::LDRAW_ONLY) return nums;
  const bool use_local = library && source_mode == SourceMode::LOCAL_SERVER;
  std::set<std::string> seen;
  FileCheck check;
  for (const auto& line : parts) {
    if (seen.count(line.part_num) || is_sticker(line.part_num)) continue;
    if (use_local && find_local(*library, line.part_num, prefer_supports, check)) continue;
    seen.insert(line.part_num);
    nums.push_back(line.part_num);
  }
  return nums;
}

std::string detail::safe_folder_name(const std::string& name) {
  // decode_utf8_lenient always yields well-formed text, so the strict decode
  // cannot fail here.
  std::u32string cps = decode_utf8_strict(decode_utf8_lenient(name)).value_or(std::u32string());
  std::u32string kept;
  for (char32_t cp : cps)
    if (cp == U' ' || cp == U'-' || is_unicode_letter_or_number(cp)) kept.push_back(cp);
  std::size_t first = kept.find_first_not_of(U' ');
  if (first == std::u32string::npos) return {};
  std::size_t last = kept.find_last_not_of(U' ');
  std::string out;
  for (std::size_t i = first; i <= last; ++i) append_utf8(out, kept[i] == U' ' ? U'_' : kept[i]);
  return out;
}

std::string detail::safe_color_name(const std::string& name) {
  return replace_chars(replace_chars(name, " ", '_'), "/", '-');
}

std::string detail::safe_part_name(const std::string& name) {
  return replace_chars(replace_chars(name, " ", '_'), "/\\", '-');
}

std::string set_folder_name(const std::string& set_num, const std::string& set_name) {
  std::string safe_num = replace_chars(set_num, "/\\", '_');
  std::string safe_name = set_name.empty() ? std::string() : detail::safe_folder_name(set_name);
  return safe_name.empty() ? "set_" + safe_num : safe_num + "_" + safe_name;
}

std::string set_name_for_folder(const std::string& set_num, const std::string& typed) {
  std::string name(trim_ascii(typed));
  const std::string prefix = replace_chars(set_num, "/\\", '_') + "_";
  if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
    name.erase(0, prefix.size());
  return replace_chars(name, "_", ' ');
}

void detail::write_missing(const AssemblyResult& result) {
  if (result.missing.empty()) return;
  std::string text = "Set: " + result.set_num + LINE_SEPARATOR + "Missing parts (" +
                     std::to_string(result.missing.size()) + " of " + std::to_string(result.total_parts) +
                     "):" + LINE_SEPARATOR;
  for (const auto& entry : result.missing) text += LINE_SEPARATOR + entry;
  write_file_atomic(result.output_dir / "missing_parts.txt", text);
}

namespace {

// One assemble() call: the set folder it fills, the copy numbers used so far
// and what it has to say.
class Assembly {
 public:
  Assembly(const std::string& set_num, const std::vector<SetPart>& parts, StlSource* library,
           const fs::path& set_dir, const assembler::Options& options)
      : parts_(parts),
        options_(options),
        src_(allowed_sources(library, options.remote_library, options.ldraw_library, options.prefer_supports,
                             options.source_mode)),
        set_dir_(set_dir),
        total_(static_cast<int>(parts.size())) {
    result_.set_num = set_num;
    result_.source_mode = options.source_mode;
    result_.output_dir = set_dir;
    result_.total_parts = total_;
  }

  AssemblyResult run() {
    for (int i = 0; i < total_; ++i, lines_done_ = i) {
      stop_here();
      const SetPart& line = parts_[static_cast<std::size_t>(i)];
      report(i, "Looking for " + line.part_num + " (" + line.color_name + ")" + ELLIPSIS);
      if (is_sticker(line.part_num)) {
        result_.stickers.push_back(line.part_num + " x" + std::to_string(line.quantity) + " (" +
                                   line.color_name + ")");
        continue;
      }
      std::vector<std::string> why;
      std::optional<Hit> hit = find(i, line, why);
      if (!hit) {
        add_missing(line, why);
        continue;
      }
      note_origin(line, *hit);
      copy_line(line, hit->part.path);
    }
    report(total_, "Done");
    detail::write_missing(result_);
    return std::move(result_);
  }

 private:
  void report(int current, const std::string& message) const {
    options_.control.report(current, total_, message);
  }

  void stop_here() const {
    if (options_.control.stop_requested())
      throw Stopped(std::to_string(lines_done_) + " of " + std::to_string(total_) +
                    " lines of the parts list done (" + std::to_string(result_.copied_files) +
                    " files copied)");
  }

  std::optional<Hit> find(int i, const SetPart& line, std::vector<std::string>& why) {
    try {
      return find_file(
          src_, line, check_, [&](const std::string& message) { report(i, message); }, &why);
    } catch (const Stopped&) {
      stop_here();  // the same words as any other stop of the copying
      throw;
    }
  }

  void add_missing(const SetPart& line, const std::vector<std::string>& why) {
    std::string entry = line.part_num + " x" + std::to_string(line.quantity) + " (" + line.color_name + ")";
    for (std::size_t k = 0; k < why.size(); ++k) entry += (k == 0 ? " — " : "; ") + why[k];
    // A server that has the part but could not deliver it: not "missing".
    if (src_.remote && !src_.remote->find_failure(line.part_num).empty())
      result_.not_downloaded.push_back(entry);
    else if (src_.remote && src_.remote->not_asked(line.part_num))
      result_.not_checked.push_back(entry);
    result_.missing.push_back(std::move(entry));
  }

  void note_origin(const SetPart& line, const Hit& hit) {
    if (hit.origin == Origin::LOCAL_BASE) result_.replaced[line.part_num] = hit.part.part_num;
    if (hit.origin == Origin::SERVER) result_.server_parts.insert(line.part_num);
    if (hit.origin == Origin::LDRAW) {
      result_.ldraw_parts.insert(line.part_num);
      if (hit.part.part_num != line.part_num) result_.replaced[line.part_num] = hit.part.part_num;
    }
  }

  // The copies' base name: "{part}_{official name}" under standard names
  // where the list has one, else the source file's own name.
  std::string base_name(const SetPart& line, const fs::path& source) const {
    const auto* part_names = options_.part_names;
    if (options_.naming_mode == NamingMode::STANDARD && part_names && !part_names->empty()) {
      if (auto it = part_names->find(line.part_num); it != part_names->end())
        return replace_chars(line.part_num, "/\\", '_') + "_" + detail::safe_part_name(it->second);
    }
    return path_to_utf8(source.stem());
  }

  void copy_line(const SetPart& line, const fs::path& source) {
    const std::string folder_name = color_folder_name(line.color_name);
    const fs::path color_dir = set_dir_ / path_from_utf8(folder_name);
    if (made_folders_.insert(folder_name).second) make_folder(color_dir, false);
    const std::string base = base_name(line, source);

    // Numbering goes on across lines with the same colour folder and base
    // name; a negative quantity copies nothing and never turns it back.
    long long& last_used = counter_[{folder_name, base}];
    const long long first = last_used + 1;
    const long long last = first + line.quantity - 1;
    for (long long n = first; n <= last; ++n) {
      stop_here();
      const fs::path copy = color_dir / path_from_utf8(base + "_" + std::to_string(n) + ".stl");
      copy_file_keep_atomic(source, copy);
      result_.copied_from.insert_or_assign(copy, source);
      ++result_.copied_files;
    }
    last_used = std::max(last_used, last);
    result_.found.push_back(line.part_num + " x" + std::to_string(line.quantity) + ARROW + folder_name + "/");
  }

  const std::vector<SetPart>& parts_;
  const assembler::Options& options_;
  const Sources src_;
  const fs::path set_dir_;
  const int total_;
  AssemblyResult result_;
  // (colour folder, base name) → last copy number used.
  std::map<std::pair<std::string, std::string>, long long> counter_;
  std::set<std::string> made_folders_;
  FileCheck check_;
  int lines_done_ = 0;
};

}  // namespace

AssemblyResult assemble(const std::string& set_num, const std::vector<SetPart>& parts, StlSource* library,
                        const fs::path& output_root, const assembler::Options& options) {
  const fs::path set_dir = options.into.empty()
                               ? output_root / path_from_utf8(set_folder_name(set_num, options.set_name))
                               : options.into;
  std::error_code exists_ec;
  if (fs::is_directory(set_dir, exists_ec)) sweep_copy_temps(set_dir);
  make_folder(set_dir, true);
  return Assembly(set_num, parts, library, set_dir, options).run();
}

}  // namespace tessaloom::core
