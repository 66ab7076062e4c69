// tessaloom-cli: the whole run of the desktop program from a terminal, for
// scripts and batch runs: parts list (set number or MOC file) → set folder,
// Excel parts list and, on request, 3MF projects.
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/base/memory.h"
#include "core/base/records.h"
#include "core/base/stop.h"
#include "core/base/text.h"
#include "core/job/job.h"
#include "core/outputs/report.h"
#include "core/project3mf/fit_test.h"
#include "core/sources/ldraw_fetch.h"
#include "core/sources/ldraw_library.h"
#include "core/sources/publish.h"

using namespace tessaloom::core;

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_INVALID = 2;
constexpr int EXIT_CANCELLED = 3;
constexpr int EXIT_PARTLY = 4;

// SIGINT (Ctrl-C) and SIGTERM ask the job to stop at its next safe point; the
// program then exits with 128 + the signal's number, as a shell expects. The
// handlers go back to the default after the first signal, so a second Ctrl-C
// ends the program at once (a later run sweeps what that leaves).
StopFlag g_stop;
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) {
  g_stop_signal = sig;
  g_stop.request();
}

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a question waiting at the terminal returns at once.
  sa.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

const char* const HELP_FOOTER =
    "The Rebrickable API key (needed for --set) is read from the environment variable TESSALOOM_API_KEY,\n"
    "or from the file named by --api-key-file. It is never taken from the command line, where every\n"
    "user of the machine could read it in the process list.\n"
    "\n"
    "Exit status: 0 done; 1 the run failed; 2 invalid input (an option, a missing input, the log file);\n"
    "3 cancelled, nothing written (an existing set folder, or more than 100,000 pieces without "
    "--allow-large);\n"
    "4 done, but some outputs failed (a 3MF file or plate picture not written, the parts server\n"
    "unreachable, parts not downloaded);\n"
    "130 stopped by Ctrl-C (SIGINT); 143 stopped by SIGTERM.";

// Progress: a bar that redraws itself on a terminal, plain lines elsewhere.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(bool terminal) : terminal_(terminal) {}
  ~ProgressPrinter() { finish(); }

  void operator()(int current, int total, const std::string& message) {
    if (!terminal_) {
      if (total > 0)
        std::cout << "[" << current << "/" << total << "] " << message << "\n";
      else
        std::cout << message << "\n";
      std::cout.flush();
      return;
    }
    constexpr int WIDTH = 28;
    if (total > 0) {
      int filled = static_cast<int>(static_cast<long long>(WIDTH) * current / total);
      bar_ = "[" + std::string(filled, '#') + std::string(WIDTH - filled, '-') + "] ";
      counts_ = std::to_string(current) + "/" + std::to_string(total) + " ";
    }
    std::string line = bar_ + counts_ + message;
    // Keep to one screen line so that "\r" returns to its start.
    std::string shown = clip(line, 100);
    std::cerr << "\r\x1b[2K" << shown << std::flush;
    drawn_ = true;
  }

  void finish() {
    if (drawn_) std::cerr << "\n" << std::flush;
    drawn_ = false;
  }

 private:
  // At most `width` code points of `s`.
  static std::string clip(const std::string& s, std::size_t width) {
    std::size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++count > width) break;
    }
    return s.substr(0, i);
  }

  bool terminal_;
  bool drawn_ = false;
  std::string bar_, counts_;
};

// Asks at the terminal what to do with an existing set folder; the same three
// choices as the window. End of input counts as "cancel".
ConflictReply ask_conflict(const std::string& folder) {
  const ConflictReply cancel{ConflictReply::Kind::CANCEL, {}};
  std::string name = path_to_utf8(path_from_utf8(folder).filename());
  for (;;) {
    std::cerr << "Folder " << name << " already exists.\n"
              << "What would you like to do? [o]verwrite, [n]ew name, [c]ancel: " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return cancel;
    std::string a = to_lower_ascii(trim_ascii(answer));
    if (a == "o" || a == "overwrite") return {ConflictReply::Kind::OVERWRITE, {}};
    if (a == "c" || a == "cancel" || a.empty()) return cancel;
    if (a == "n" || a == "new name" || a == "new") {
      std::cerr << "Enter new name: " << std::flush;
      std::string new_name;
      if (!std::getline(std::cin, new_name)) return cancel;
      std::string trimmed(trim_ascii(new_name));
      if (trimmed.empty()) return cancel;
      return {ConflictReply::Kind::RENAME, trimmed};
    }
  }
}

// Opens (and empties) the log file as the run's log. Its folder must exist:
// creating folders from a mistyped path would hide the mistake.
bool open_log_file(const std::string& path) {
  const int fd = ::open(path_from_utf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::cerr << "Cannot open log file: " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  ::close(fd);
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    sink->set_formatter(log::make_formatter());
    log::add_sink(sink);
  } catch (const std::exception& e) {
    std::cerr << "Cannot open log file: " << path << ": " << user_message(e) << "\n";
    return false;
  }
  return true;
}

std::optional<std::string> read_key_file(const std::string& path, std::string& error) {
  std::ifstream in(path_from_utf8(path), std::ios::binary);
  if (!in) {
    error = "Cannot read the API key file " + path + ".";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::string(trim_ascii(text.str()));
}

// --publish-library DIR --to OUT: the tree that a web server serves as a
// parts server for other machines.
int publish(const std::string& library, const std::string& out) {
  try {
    PublishResult r = publish_library(path_from_utf8(library), path_from_utf8(out));
    std::cout << "Published " << (r.linked + r.copied) << " parts to " << path_to_utf8(r.parts_dir) << " ("
              << r.linked << " hard links, " << r.copied << " copies)\n";
    if (r.removed) std::cout << "Removed " << r.removed << " files of parts that the library no longer has\n";
    for (const auto& l : r.left_out)
      std::cout << "Left out: " << l.part_num << " (" << l.file << ") — " << l.reason << "\n";
    std::cout << "Web server set-up: " << path_to_utf8(r.nginx_config) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return EXIT_FAILED;
  }
}

// --fetch-ldraw [DIR]: the LDraw parts library downloaded, or brought up to
// date, in one step; stopped by Ctrl-C like a run.
int fetch_ldraw(const std::string& dir_text) {
  const bool terminal = ::isatty(STDERR_FILENO) != 0;
  ProgressPrinter printer(terminal);
  install_stop_handlers();
  ldraw_fetch::Options options;
  options.stop = &g_stop;
  std::string shown_stage;
  int shown_step = -1;
  options.progress = [&](std::uint64_t done, std::uint64_t total, const std::string& stage) {
    // A line for each stage and each tenth elsewhere than on a terminal,
    // where the bar moves by hundredths.
    const int step = total > 0 ? static_cast<int>(done * (terminal ? 100 : 10) / total) : -1;
    if (stage == shown_stage && step == shown_step) return;
    shown_stage = stage;
    shown_step = step;
    const bool bytes = stage.starts_with("Downloading");
    std::string figures;
    if (total > 0)
      figures = bytes ? fmt::format(" {:.1f} of {:.1f} MB", done / 1e6, total / 1e6)
                      : " " + format_count(done) + " of " + format_count(total) + " files";
    else if (bytes)
      figures = fmt::format(" {:.1f} MB", done / 1e6);
    printer(terminal && total > 0 ? step : 0, terminal && total > 0 ? 100 : 0, stage + figures);
  };
  try {
    const std::filesystem::path dir =
        dir_text.empty() ? ldraw_fetch::default_dir() : path_from_utf8(std::string(trim_ascii(dir_text)));
    const ldraw_fetch::Result result = ldraw_fetch::fetch_library(dir, options);
    printer.finish();
    if (result.resumed_at > 0)
      std::cout << fmt::format("The download went on from {:.1f} MB, where an earlier one broke off.\n",
                               result.resumed_at / 1e6);
    std::cout << ldraw_fetch::result_text(result) << "\n";
    return 0;
  } catch (const Stopped& e) {
    printer.finish();
    std::cerr << e.what() << "\n";
    return 128 + (g_stop_signal ? static_cast<int>(g_stop_signal) : SIGINT);
  } catch (const std::exception& e) {
    printer.finish();
    log::get("cli")->error("LDraw library fetch failed: {}", user_message(e));
    std::cerr << "Error: " << user_message(e) << "\n";
    return EXIT_FAILED;
  }
}

// Whether plate pictures can be written into `folder`: it is made when
// missing, and a file is made in it and removed. The reason when not.
std::optional<std::string> plate_pictures_folder_problem(const std::string& folder) {
  const std::filesystem::path dir = path_from_utf8(folder);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "Cannot create the plate pictures folder '" + folder + "': " + ec.message();
  try {
    std::filesystem::remove(make_temp_beside(dir / "plate.png"), ec);
  } catch (const std::exception& e) {
    return "Cannot write into the plate pictures folder '" + folder + "': " + user_message(e);
  }
  return std::nullopt;
}

// Copies the plate pictures of every project into `folder`; the number written.
// Throws Error when the folder or a picture cannot be written.
int write_plate_pictures(const ThreeMfResult& result, const std::string& folder) {
  const std::filesystem::path dir = path_from_utf8(folder);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error("Cannot create the plate pictures folder '" + folder + "': " + ec.message());
  int written = 0;
  // The pictures come with the result; no project is read again.
  for (std::size_t i = 0; i < result.files.size() && i < result.plate_pictures.size(); ++i) {
    const std::string stem = path_to_utf8(result.files[i].stem());
    for (const PlatePicture& picture : result.plate_pictures[i]) {
      const std::string base = stem + "_plate_" + std::to_string(picture.plate);
      for (const auto& [name, data] :
           {std::pair{base + ".png", &picture.png}, {base + "_small.png", &picture.small_png}}) {
        if (data->empty()) continue;
        try {
          write_file_atomic(dir / path_from_utf8(name), *data);
        } catch (const Error& e) {
          throw Error(std::string("Cannot write the plate picture: ") + e.what());
        }
        ++written;
      }
    }
  }
  return written;
}

// The command line as typed, before it becomes a job's inputs.
struct Options {
  std::string set_num, moc_path, library_path, output_path, ldraw_path;
  std::string naming = "keep", source = "local", output_mode = "stl";
  std::string on_conflict;  // empty: ask on a terminal, cancel otherwise
  std::string api_key_file, log_file, plate_pictures_dir;
  std::string publish_dir, publish_to;
  std::string fetch_ldraw_dir;  // --fetch-ldraw's folder; empty for the default one
  bool supports = false, allow_large = false, ldraw_low_res = false, fit_test = false;
  double stud_allowance = 0.0;
  int max_per_plate = 0;
  int max_objects = DEFAULT_MAX_PROJECT_OBJECTS;
};

// The reply that --on-conflict gives, or nothing for "ask". A new name is
// trimmed, as the window and the question at the terminal do.
std::optional<ConflictReply> fixed_conflict_reply(const std::string& option) {
  if (option == "ask") return std::nullopt;
  ConflictReply reply = conflict_reply_from_string(option);
  if (reply.kind == ConflictReply::Kind::RENAME) reply.new_name = std::string(trim_ascii(reply.new_name));
  return reply;
}

// What to assemble and where, and the LDraw library's options.
void add_source_options(CLI::App& app, Options& o) {
  app.add_option("--set", o.set_num, "LEGO set number, e.g. 75344 or 75344-1 (parts list from Rebrickable)");
  app.add_option("--moc", o.moc_path,
                 "MOC parts-list file (.csv, .bsx, .pbg, .ldr, .mpd, .io); wins over --set");
  app.add_option(
      "--library", o.library_path,
      "your STL library folder (not needed with --source server or ldraw, nor with an LDraw library "
      "for --source local)");
  app.add_option("--output", o.output_path, "folder in which the set folder is made");
  app.add_option(
      "--ldraw", o.ldraw_path,
      "LDraw parts library: converts the parts that no other source has "
      "(default: $LDRAWDIR, the one --fetch-ldraw puts in ~/.local/share/tessaloom/ldraw, ~/ldraw or "
      "/usr/share/ldraw when present)");
  app.add_flag("--ldraw-low-res", o.ldraw_low_res,
               "LDraw: the library's standard 16-sided primitives, not the 48-sided ones of p/48");
  app.add_option("--stud-allowance", o.stud_allowance,
                 "LDraw: mm added to the outer radius of studs and underside tubes, -0.20 to 0.20 "
                 "(more: tighter fit, less: looser)")
      ->check([](const std::string& v) -> std::string {
        double mm = 0.0;
        const bool valid = CLI::detail::lexical_cast(v, mm) && std::abs(mm) <= ldraw::MAX_STUD_ALLOWANCE_MM;
        return valid ? "" : "expected mm from -0.20 to 0.20, not " + v;
      })
      ->type_name("MM")
      ->capture_default_str();
}

// How the run goes: names, supports, source, outputs, and the questions it
// would ask.
void add_run_options(CLI::App& app, Options& o) {
  app.add_option("--naming", o.naming, "names of the copies: keep (original file names) or standard")
      ->check(CLI::IsMember({"keep", "standard"}))
      ->capture_default_str();
  app.add_flag("--supports", o.supports, "prefer STL files with printing supports");
  app.add_option(
         "--source", o.source,
         "where STL files come from: local, local_server, server or ldraw (every part converted from the "
         "LDraw parts library; no STL library needed)")
      ->check(CLI::IsMember({"local", "local_server", "server", "ldraw"}))
      ->capture_default_str();
  app.add_option("--output-mode", o.output_mode, "stl (STL folder and Excel only), orca or bambu (also 3MF)")
      ->check(CLI::IsMember({"stl", "orca", "bambu"}))
      ->capture_default_str();
  app.add_option("--max-per-plate", o.max_per_plate,
                 "3MF: parts on one plate at most (default: as many as fit)")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-objects", o.max_objects,
                 "3MF: parts in one project at most; a set past it gets several projects")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--on-conflict", o.on_conflict,
                 "when the set folder exists: ask, overwrite, cancel or rename:NAME "
                 "(default: ask on a terminal, cancel otherwise)")
      ->check([](const std::string& v) -> std::string {
        using Kind = ConflictReply::Kind;
        const std::optional<ConflictReply> reply = fixed_conflict_reply(v);
        const bool valid = !reply || reply->kind == Kind::CANCEL || reply->kind == Kind::OVERWRITE ||
                           (reply->kind == Kind::RENAME && !reply->new_name.empty());
        return valid ? "" : "expected ask, overwrite, cancel or rename:NAME";
      });
  app.add_flag("--allow-large", o.allow_large,
               "make the copies of a run of more than 100,000 pieces (refused without it)");
  app.add_option("--api-key-file", o.api_key_file, "file holding the Rebrickable API key");
  app.add_option("--plate-pictures", o.plate_pictures_dir,
                 "also write each 3MF project's plate pictures into this folder (<project>_plate_N.png, "
                 "<project>_plate_N_small.png)");
  app.add_option("--log-file", o.log_file, "write the run's log (every level) to this file");
}

// What the program can do instead of a run.
void add_instead_options(CLI::App& app, Options& o) {
  app.add_flag(
      "--fit-test", o.fit_test,
      "instead of a run: write a fit test into --output, a 2x2 brick and a 2x2 plate from the LDraw "
      "library at five stud allowances (-0.10 to +0.10 mm), to find the --stud-allowance that clutches "
      "best on your printer (--output-mode bambu for Bambu Studio, else OrcaSlicer)");
  auto* publish_opt =
      app.add_option("--publish-library", o.publish_dir,
                     "instead of a run: lay out the STL library DIR as the file tree of a parts "
                     "server (needs --to)");
  auto* to_opt =
      app.add_option("--to", o.publish_to,
                     "folder for --publish-library: OUT/api/parts/{part}.stl and OUT/nginx.conf.example");
  publish_opt->needs(to_opt);
  to_opt->needs(publish_opt);
  app.add_option(
         "--fetch-ldraw", o.fetch_ldraw_dir,
         "instead of a run: download the LDraw parts library (about 90 MB) into DIR, or update it there "
         "when the server has a newer one (default: $XDG_DATA_HOME/tessaloom/ldraw, else "
         "~/.local/share/tessaloom/ldraw, where runs find it); the address is $TESSALOOM_LDRAW_URL or "
         "the build's")
      ->expected(0, 1)
      ->type_name("[DIR]");
}

void add_options(CLI::App& app, Options& o) {
  app.footer(HELP_FOOTER);
  add_source_options(app, o);
  add_run_options(app, o);
  add_instead_options(app, o);
}

// The job's inputs from the options and the API key's file or variable; the
// message to show when they cannot run.
std::optional<JobInputs> build_inputs(const Options& o, std::string& invalid) {
  JobInputs in;
  in.set_num = std::string(trim_ascii(o.set_num));
  in.moc_path = std::string(trim_ascii(o.moc_path));
  in.library_path = std::string(trim_ascii(o.library_path));
  in.output_path = std::string(trim_ascii(o.output_path));
  in.ldraw_path = std::string(trim_ascii(o.ldraw_path));
  in.ldraw.high_res_primitives = !o.ldraw_low_res;
  in.ldraw.stud_allowance_mm = o.stud_allowance;
  // The option checks have let only the listed values through.
  in.naming_mode = *naming_mode_from_string(o.naming);
  in.prefer_supports = o.supports;
  in.source_mode = *source_mode_from_string(o.source);
  in.output_mode =
      o.output_mode == "stl" ? OutputMode::STL_ONLY : output_mode_for(*slicer_from_string(o.output_mode));
  in.three_mf.max_per_plate = o.max_per_plate;
  in.three_mf.max_objects = o.max_objects;

  if (!o.api_key_file.empty()) {
    auto key = read_key_file(o.api_key_file, invalid);
    if (!key) return std::nullopt;
    in.api_key = *key;
  } else if (const char* env = std::getenv("TESSALOOM_API_KEY")) {
    in.api_key = std::string(trim_ascii(env));
  }
  if (auto problem = validate(in)) {
    log::get("cli")->error("Invalid input: {}", *problem);
    invalid = *problem;
    return std::nullopt;
  }
  return in;
}

// Shows a finished run's report and writes the plate pictures asked for; the
// exit status.
int report(const JobResult& run, const JobInputs& in, const Options& o) {
  const JobPayload& payload = *run.payload;
  auto logger = log::get("cli");
  std::cout << report_text(payload.result, payload.three_mf, in.naming_mode) << "\n"
            << status_text(payload.result, payload.three_mf) << "\n";
  int status = 0;
  if (!o.plate_pictures_dir.empty() && payload.three_mf) {
    // The projects are written; pictures that cannot follow them are one
    // more output that failed, not a failed run.
    try {
      const int written = write_plate_pictures(*payload.three_mf, o.plate_pictures_dir);
      std::cout << "Plate pictures: " << written << " written to " << o.plate_pictures_dir << "\n";
    } catch (const std::exception& e) {
      logger->error("{}", user_message(e));
      std::cerr << "⚠️ " << user_message(e) << "\n";
      status = EXIT_PARTLY;
    }
  }
  if (payload.three_mf && !payload.three_mf->failed.empty())
    logger->warn("{} 3MF file(s) not written", payload.three_mf->failed.size());
  if (!payload.result.server_unreachable.empty())
    logger->warn("Parts server unreachable: {}", payload.result.server_unreachable);
  if (!payload.result.not_downloaded.empty())
    logger->warn("{} line(s) not downloaded from the parts server", payload.result.not_downloaded.size());
  // The same rule as the report's headline.
  if (run.outcome == JobOutcome::DONE_WITH_FAILURES) status = EXIT_PARTLY;
  return status;
}

// Runs the job with progress at the terminal and the answers the options
// give; the exit status.
int run(const JobInputs& in, const Options& o) {
  auto logger = log::get("cli");
  const bool terminal_in = ::isatty(STDIN_FILENO) != 0;
  const bool terminal_err = ::isatty(STDERR_FILENO) != 0;
  const std::optional<ConflictReply> fixed_reply =
      o.on_conflict.empty() ? (terminal_in ? std::nullopt : std::optional(ConflictReply{}))
                            : fixed_conflict_reply(o.on_conflict);

  ProgressPrinter printer(terminal_err);
  JobCallbacks callbacks;
  callbacks.control.stop = &g_stop;
  install_stop_handlers();
  callbacks.control.progress = [&](int current, int total, const std::string& message) {
    printer(current, total, message);
  };
  callbacks.resolved_set_num = [&](const std::string& resolved) {
    printer.finish();
    std::cout << "Set number: " << resolved << "\n" << std::flush;
  };
  callbacks.large_run = [&](std::uintmax_t, std::uintmax_t) { return o.allow_large; };
  callbacks.folder_conflict = [&](const std::string& folder) {
    printer.finish();
    return fixed_reply ? *fixed_reply : ask_conflict(folder);
  };

  const JobResult run = run_job(in, callbacks);
  printer.finish();
  switch (run.outcome) {
    case JobOutcome::DONE:
    case JobOutcome::DONE_WITH_FAILURES:
      break;
    case JobOutcome::DECLINED:
      std::cerr << "Refused: the parts list makes " << format_count(run.pieces) << " copies, more than "
                << format_count(MAX_PIECES_WITHOUT_ASKING)
                << "; nothing was written. Give --allow-large to make them.\n";
      return EXIT_CANCELLED;
    case JobOutcome::CANCELLED:
      std::cerr << "Cancelled: " << run.folder << " already exists; nothing was written.\n";
      return EXIT_CANCELLED;
    case JobOutcome::STOPPED:
      logger->info("{}", run.message);
      std::cerr << run.message << "\n";
      return 128 + (g_stop_signal ? static_cast<int>(g_stop_signal) : SIGINT);
    case JobOutcome::FAILED:
      logger->error("Run failed: {}", run.message);
      std::cerr << "Error: " << run.message << "\n";
      return EXIT_FAILED;
  }
  // What is left to fail is the report's own writing.
  try {
    return report(run, in, o);
  } catch (const std::exception& e) {
    const std::string message = user_message(e);
    logger->error("Run failed: {}", message);
    std::cerr << "Error: " << message << "\n";
    return EXIT_FAILED;
  }
}

// The fit test instead of a run: its project in the output folder.
int fit_test(const Options& o) {
  auto logger = log::get("cli");
  const std::string output = std::string(trim_ascii(o.output_path));
  if (output.empty()) {
    std::cerr << "Please choose an output folder (--output) for the fit test.\n";
    return EXIT_INVALID;
  }
  std::optional<std::filesystem::path> ldraw;
  try {
    ldraw = ldraw_library::find_library_dir(std::string(trim_ascii(o.ldraw_path)));
  } catch (const std::exception& e) {
    std::cerr << "Error: " << user_message(e) << "\n";
    return EXIT_INVALID;
  }
  if (!ldraw) {
    std::cerr << "The fit test converts its parts from an LDraw parts library: pass --ldraw DIR.\n";
    return EXIT_INVALID;
  }
  LdrawOptions options;
  options.high_res_primitives = !o.ldraw_low_res;
  const SlicerVariant slicer = o.output_mode == "bambu" ? SlicerVariant::BAMBU : SlicerVariant::ORCA;
  install_stop_handlers();
  try {
    const FitTestResult r =
        write_fit_test(path_from_utf8(output), slicer, *ldraw, options, {}, RunControl{{}, &g_stop});
    std::cout
        << "✅ Fit test: " << path_to_utf8(r.project) << "\n"
        << "   A 2x2 brick and a 2x2 plate at each stud allowance, left to right: -0.10, -0.05, 0, +0.05, "
           "+0.10 mm.\n"
        << "   Print it, press each pair onto real bricks, and use the allowance of the pair that holds like "
           "a real one: --stud-allowance MM (in the window: Fit allowance).\n";
    logger->info("Fit test written: {}", path_to_utf8(r.project));
    return 0;
  } catch (const Stopped&) {
    std::cerr << "Stopped: the fit test was not written.\n";
    return 128 + (g_stop_signal ? static_cast<int>(g_stop_signal) : SIGINT);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << user_message(e) << "\n";
    logger->error("Fit test failed: {}", user_message(e));
    return EXIT_FAILED;
  }
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  CLI::App app{
      "tessaloom-cli: builds a set folder of STL copies (one sub-folder per colour), an Excel parts list\n"
      "and, on request, 3MF projects, from a LEGO set number or a MOC parts-list file."};
  Options options;
  add_options(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with status 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "Error: " << e.what() << "\nRun tessaloom-cli --help to see the options.\n";
    return EXIT_INVALID;
  }
  if (!options.log_file.empty() && !open_log_file(options.log_file)) return EXIT_INVALID;
  log::get("cli")->info("tessaloom-cli started");

  if (!options.publish_dir.empty()) return publish(options.publish_dir, options.publish_to);
  if (app.count("--fetch-ldraw") > 0) return fetch_ldraw(options.fetch_ldraw_dir);
  if (options.fit_test) return fit_test(options);

  std::string invalid;
  const std::optional<JobInputs> inputs = build_inputs(options, invalid);
  if (!inputs) {
    std::cerr << invalid << "\n";
    return EXIT_INVALID;
  }
  // A folder for the pictures that cannot take them is known before the run,
  // not after it.
  if (!options.plate_pictures_dir.empty()) {
    if (auto problem = plate_pictures_folder_problem(options.plate_pictures_dir)) {
      log::get("cli")->error("Invalid input: {}", *problem);
      std::cerr << *problem << "\n";
      return EXIT_INVALID;
    }
  }
  return run(*inputs, options);
}
