/*
 * Turns an AssemblyResult and an optional ThreeMfResult into text for the user. report_lines
 * builds the full report in a fixed order: headline and summary fields, a server note, the 3MF
 * lines, the found list, then the lists of what is missing. report_text joins those lines, and
 * status_text gives a one-line summary. finished_with_problems decides whether the headline reads
 * as done or as finished with problems. The file also formats success rates and formats byte
 * counts as GB with exact integer arithmetic.
 */
#include "core/outputs/report.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/base/fsutil.h"

namespace tessaloom::core {

// For example, 66.5 gives "66%" and 67.5 gives "68%".
std::string format_success_rate(double rate) {
  // nearbyint rounds with the current mode, which is to-nearest-even by default.
  return std::to_string(static_cast<long long>(std::nearbyint(rate))) + "%";
}

namespace {

std::string first_word(const std::string& entry) {
  // When there is no blank, find gives npos and the whole entry is returned.
  return entry.substr(0, entry.find(' '));
}

// Works on ASCII only: it upper-cases the first character and lower-cases the rest, so "by COLOR"
// gives "By color". Other bytes are left unchanged.
std::string capitalized(const std::string& label) {
  std::string out = label;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One line per part and colour left out of the 3MF files, the copies counted.
std::vector<std::string> left_out_lines(const std::vector<LeftOutPart>& left_out) {
  struct Entry {
    std::string part, color, cause;
    int copies;
  };
  std::vector<Entry> entries;
  for (const LeftOutPart& p : left_out) {
    // Copy numbers are stripped, so copies of one part merge. Entries match on part, colour and
    // cause, and keep the order in which they first appear.
    const std::string part = without_copy_number(p.name);
    auto same = [&](const Entry& e) {
      return e.part == part && e.color == p.color_name && e.cause == p.cause;
    };
    auto it = std::find_if(entries.begin(), entries.end(), same);
    if (it != entries.end()) {
      ++it->copies;
    } else {
      entries.push_back(Entry{part, p.color_name, p.cause, 1});
    }
  }
  std::vector<std::string> lines;
  for (const Entry& e : entries) {
    // A count is shown only above one copy, for example "3001 x2 (Red) — cause"; a single copy
    // shows no "x1".
    lines.push_back("⚠️ Not in the 3MF, unreadable STL: " + e.part +
                    (e.copies > 1 ? " x" + std::to_string(e.copies) : std::string()) + " (" + e.color +
                    ") — " + e.cause);
  }
  return lines;
}

}  // namespace

bool finished_with_problems(const AssemblyResult& r, const std::optional<ThreeMfResult>& three_mf) {
  // Missing parts alone do not count as problems. Only failed 3MF files, an unreachable server or
  // parts not downloaded do.
  return (three_mf && !three_mf->failed.empty()) || !r.server_unreachable.empty() ||
         !r.not_downloaded.empty();
}

namespace {

// "✅ Set 75344-1 — done!", "✅ castle.ldr — done!", or, when an output failed,
// "⚠️ Set 75344-1 — finished with problems".
std::string headline(const AssemblyResult& r, const std::optional<ThreeMfResult>& three_mf) {
  // A set run has no list file, so it is named by its set number.
  const std::string subject = r.list_file.empty() ? "Set " + r.set_num : r.list_file;
  return finished_with_problems(r, three_mf) ? "⚠️ " + subject + " — finished with problems"
                                             : "✅ " + subject + " — done!";
}

// "   Source: …": every source that supplied a part; when none did, the
// first one asked.
std::string source_line(const AssemblyResult& r) {
  std::size_t server = 0, ldraw = 0;
  // Each found entry counts once, by its first word. The server list is checked before the LDraw
  // list, and whatever matches neither counts as local.
  for (const auto& entry : r.found) {
    const std::string part = first_word(entry);
    if (r.server_parts.count(part))
      ++server;
    else if (r.ldraw_parts.count(part))
      ++ldraw;
  }
  const std::size_t local = r.found.size() - server - ldraw;
  std::string source = "   Source: ";
  std::string sep;
  const bool none = local == 0 && server == 0 && ldraw == 0;
  const bool first_local =
      r.source_mode == SourceMode::LOCAL_ONLY || r.source_mode == SourceMode::LOCAL_SERVER;
  // When nothing was found, only the source that the mode asks first is shown, with 0. Otherwise,
  // for example, "📁 Local: 5 · 🌐 Server: 3 · 🧱 LDraw: 2"; sep puts " · " only after an item that
  // was shown.
  if (local > 0 || (none && first_local)) {
    source += "📁 Local: " + std::to_string(local);
    sep = " · ";
  }
  if (server > 0 || (none && r.source_mode == SourceMode::SERVER_ONLY)) {
    source += sep + "🌐 Server: " + std::to_string(server);
    sep = " · ";
  }
  if (ldraw > 0 || (none && r.source_mode == SourceMode::LDRAW_ONLY))
    source += sep + "🧱 LDraw: " + std::to_string(ldraw);
  return source;
}

// The projects written, and those that could not be, with their causes.
void add_three_mf_lines(const ThreeMfResult& three_mf, std::vector<std::string>& lines) {
  if (three_mf.ok()) {
    lines.push_back("📦 3MF (" + capitalized(three_mf.label) + "): " + std::to_string(three_mf.total_parts) +
                    " parts in " + std::to_string(three_mf.chunks) + " file(s)");
    for (const auto& f : three_mf.files) lines.push_back("   • " + path_to_utf8(f.filename()));
    for (const auto& w : three_mf.warnings) lines.push_back("   ⚠️ " + w);
  } else if (three_mf.failed.empty() && three_mf.left_out.empty()) {
    lines.push_back("⚠️ 3MF (" + three_mf.label +
                    "): no files produced — check that STL files were copied");
  }
  // Files that could not be written are named with the cause, whether or
  // not others were written.
  if (!three_mf.failed.empty()) {
    lines.push_back("⚠️ 3MF (" + capitalized(three_mf.label) +
                    "): " + std::to_string(three_mf.failed.size()) + " of " +
                    std::to_string(three_mf.chunks) + " file(s) not written:");
    for (const auto& [file, cause] : three_mf.failed)
      lines.push_back("   ✗ " + path_to_utf8(file.filename()) + " — " + cause);
  }
  for (auto& line : left_out_lines(three_mf.left_out)) lines.push_back(std::move(line));
  // A blank line always closes the 3MF block.
  lines.push_back("");
}

// The lists of what was not found, downloaded, checked or printed, a blank
// line between two of them.
void add_missing_lists(const AssemblyResult& r, std::vector<std::string>& lines) {
  // Parts that the parts server was never asked about, or that it has but
  // could not deliver, are not known to be missing from it: they get lists
  // of their own.
  std::set<std::string> elsewhere(r.not_checked.begin(), r.not_checked.end());
  elsewhere.insert(r.not_downloaded.begin(), r.not_downloaded.end());
  // Entries are compared as whole texts, so an entry is dropped from "Missing from library" only
  // when it appears exactly in one of the two other lists.
  std::vector<std::string> missing;
  for (const auto& e : r.missing)
    if (!elsewhere.count(e)) missing.push_back(e);
  bool listed = false;
  auto list = [&](const std::string& heading, const std::vector<std::string>& entries,
                  const std::string& mark) {
    if (entries.empty()) return;
    // A blank line goes between two lists, never before the first, and empty lists print nothing.
    if (listed) lines.push_back("");
    listed = true;
    lines.push_back(heading + " (" + std::to_string(entries.size()) + "):");
    for (const auto& e : entries) lines.push_back(mark + e);
  };
  list("Missing from library", missing, "   ✗ ");
  list("Not downloaded", r.not_downloaded, "   ✗ not downloaded: ");
  list("Not checked on the server", r.not_checked, "   ✗ ");
  list("Left out of the parts list", r.list_left_out, "   – ");
  std::vector<std::string> stickers;
  for (const auto& e : r.stickers) stickers.push_back(e + " — sticker, not printed");
  list("Stickers", stickers, "   – ");
}

}  // namespace

std::vector<std::string> report_lines(const AssemblyResult& r, const std::optional<ThreeMfResult>& three_mf,
                                      NamingMode naming_mode) {
  // The order is fixed: headline, output folder, counts, success rate, sources, naming, then a
  // blank line.
  std::vector<std::string> lines = {
      headline(r, three_mf),
      "   Output: " + path_to_utf8(r.output_dir),
      "   Files copied: " + std::to_string(r.copied_files),
      "   Parts found: " + std::to_string(r.found.size()) + " / " + std::to_string(r.printable_lines()),
      "   Success rate: " + format_success_rate(r.success_rate()),
      source_line(r),
      std::string("   Naming: ") +
          (naming_mode == NamingMode::KEEP_ORIGINAL ? "original names" : "standard names"),
      "",
  };
  // The server note comes before the 3MF block and has its own blank line after it.
  if (!r.server_unreachable.empty()) {
    lines.push_back("⚠️ Parts server unreachable: " + r.server_unreachable);
    lines.push_back("");
  }
  if (three_mf) add_three_mf_lines(*three_mf, lines);
  if (!r.found.empty()) {
    lines.push_back("Found:");
    for (const auto& e : r.found) lines.push_back("   ✓ " + e);
    lines.push_back("");
  }
  add_missing_lists(r, lines);
  return lines;
}

std::string report_text(const AssemblyResult& result, const std::optional<ThreeMfResult>& three_mf,
                        NamingMode naming_mode) {
  std::string text;
  bool first = true;
  for (const auto& line : report_lines(result, three_mf, naming_mode)) {
    // A newline is added between lines only, so there is none at the end; empty lines become blank
    // lines in the text.
    if (!first) text += '\n';
    text += line;
    first = false;
  }
  return text;
}

std::string status_text(const AssemblyResult& r, const std::optional<ThreeMfResult>& three_mf) {
  std::string s =
      "Done — " + std::to_string(r.found.size()) + "/" + std::to_string(r.printable_lines()) + " parts found";
  // The 3MF part is added only when the 3MF step succeeded.
  if (three_mf && three_mf->ok())
    s += " • " + std::to_string(three_mf->chunks) + " × " + three_mf->label + " 3MF";
  return s;
}

namespace {

constexpr int MAX_GB_DECIMALS = 9;  // one byte

int gb_decimals(std::uintmax_t bytes) {
  // Sizes of 1 GB or more, and zero, get one decimal. Smaller sizes get 11 minus their digit
  // count, kept within 1–9: 5,000,000 bytes has 7 digits, so it gets 4 decimals.
  if (bytes >= 1'000'000'000 || bytes == 0) return 1;
  const int digits = static_cast<int>(std::to_string(bytes).size());
  return std::clamp(11 - digits, 1, MAX_GB_DECIMALS);
}

// `bytes` in GB with `decimals` decimals, exactly (integer arithmetic).
std::string gb_text(std::uintmax_t bytes, int decimals, bool round_up) {
  std::uintmax_t unit = 1;
  // unit is 10^(9 − decimals), which turns bytes into the last decimal shown.
  for (int i = decimals; i < MAX_GB_DECIMALS; ++i) unit *= 10;
  std::uintmax_t scaled = bytes / unit;
  // For example, 1,234,567,890 bytes with one decimal gives 12 with a remainder, which rounds up
  // to 13 and reads "1.3"; rounding down gives "1.2".
  if (round_up && bytes % unit != 0) ++scaled;
  std::string digits = std::to_string(scaled);
  // Leading zeros make sure at least one digit stands before the point: 50 with 4 decimals becomes
  // "00050", which then reads "0.0050".
  if (digits.size() <= static_cast<std::size_t>(decimals))
    digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
  digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
  return digits;
}

}  // namespace

std::string format_gb(std::uintmax_t bytes) {
  return gb_text(bytes, gb_decimals(bytes), true);
}

std::pair<std::string, std::string> format_gb_pair(std::uintmax_t needed, std::uintmax_t available) {
  // The need up, the free space down: a need that does not fit never reads
  // as if it did.
  return {gb_text(needed, gb_decimals(needed), true), gb_text(available, gb_decimals(available), false)};
}

}  // namespace tessaloom::core
