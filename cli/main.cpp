// tessaloom-cli: assembles a set folder from a MOC parts-list file and a local
// STL library, from a terminal.
#include <CLI/CLI.hpp>

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "assembler.h"
#include "error.h"
#include "fsutil.h"
#include "library.h"
#include "moc_parser.h"
#include "records.h"
#include "report.h"

namespace fs = std::filesystem;
using namespace tessaloom::core;

namespace {

void progress(const std::string& message) {
  std::cout << message << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Tessaloom: builds an STL folder (one sub-folder per colour) from a MOC parts list."};
  std::string moc_path, library_path, output_path = "output", naming = "keep";
  bool supports = false;
  app.add_option("--moc", moc_path, "MOC parts-list file (.csv, .bsx, .pbg, .ldr, .io)")->required();
  app.add_option("--library", library_path, "your STL library folder")->required();
  app.add_option("--output", output_path, "folder in which the set folder is made")->capture_default_str();
  app.add_option("--naming", naming, "file names of the copies: keep (original) or standard")
      ->check(CLI::IsMember({"keep", "standard"}))
      ->capture_default_str();
  app.add_flag("--supports", supports, "prefer STL files with printing supports");
  CLI11_PARSE(app, argc, argv);

  const NamingMode naming_mode = *naming_mode_from_string(naming);
  try {
    progress("Scanning library…");
    Library library = load_library(path_from_utf8(library_path));

    progress("Parsing MOC file…");
    const fs::path moc = path_from_utf8(moc_path);
    const std::vector<MocPart> entries = parse_moc_file(moc);
    std::vector<SetPart> parts;
    parts.reserve(entries.size());
    for (const MocPart& e : entries) {
      SetPart p;
      p.part_num = e.part_num;
      p.color_name = e.color_name;
      p.color_id = -1;
      p.quantity = e.quantity;
      parts.push_back(std::move(p));
    }
    const std::string set_name = path_to_utf8(moc.stem());

    const AssemblyResult result = assemble(
        "moc", parts, &library, path_from_utf8(output_path), set_name, naming_mode, nullptr, supports,
        SourceMode::LOCAL_ONLY, nullptr, [&](int current, int total, const std::string& message) {
          std::cout << "[" << current << "/" << total << "] " << message << std::endl;
        });
    std::cout << "\n" << report_text(result, std::nullopt, naming_mode) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}
