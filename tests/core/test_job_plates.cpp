// Ready-to-slice plates: whole runs written for both slicers and read back by
// an independent checker (Python's zipfile and xml): gaps, margins, excluded
// areas, plate by position against the plate lists, part ids.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

#include "core/geometry/plate_render.h"
#include "core/job/job.h"
#include "core/outputs/report.h"
#include "core/project3mf/batch_builder.h"
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"
#include "stl_fixture.h"
#include "test_support.h"

using namespace tessaloom::core;
using namespace tessaloom::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path source_dir() {
  const char* dir = std::getenv("TESSALOOM_SOURCE_DIR");
  return dir ? fs::path(dir) : data_dir().parent_path().parent_path();
}

// A closed box of w x d x h mm, off the origin (the writer centres it).
std::string box_stl(float w, float d, float h) {
  const float x0 = 5, y0 = -7, x1 = x0 + w, y1 = y0 + d;
  auto quad = [](std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c,
                 std::array<float, 3> e) {
    return std::vector<StlFacet>{{a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]},
                                 {a[0], a[1], a[2], c[0], c[1], c[2], e[0], e[1], e[2]}};
  };
  std::vector<StlFacet> f;
  for (auto q : {quad({x0, y0, 0}, {x0, y1, 0}, {x1, y1, 0}, {x1, y0, 0}),
                 quad({x0, y0, h}, {x1, y0, h}, {x1, y1, h}, {x0, y1, h}),
                 quad({x0, y0, 0}, {x1, y0, 0}, {x1, y0, h}, {x0, y0, h}),
                 quad({x0, y1, 0}, {x0, y1, h}, {x1, y1, h}, {x1, y1, 0}),
                 quad({x0, y0, 0}, {x0, y0, h}, {x0, y1, h}, {x0, y1, 0}),
                 quad({x1, y0, 0}, {x1, y1, 0}, {x1, y1, h}, {x1, y0, h})})
    f.insert(f.end(), q.begin(), q.end());
  return binary_stl(f);
}

// Parts per plate of every file, in file order, and the checker's findings.
struct Outcome {
  std::vector<std::vector<int>> plates;  // per file: parts on each used plate
  std::vector<std::string> oversize;
  double density = 0;     // of the first file
  double group_fill = 0;  // of the first file
  int off_centre = 0;     // plates whose group is off the middle
  std::vector<int> filaments;  // per file
};

// Every used plate has its picture, the same one the result hands over; they
// are kept in the build folder to be looked at
// (plate-pictures/<label>/<project>_plate_N.png).
void keep_pictures(const fs::path& project, int used_plates, const std::vector<PlatePicture>& handed,
                   const std::string& label) {
  const fs::path folder = fs::path(TESSALOOM_BUILD_DIR) / "plate-pictures" / label;
  fs::create_directories(folder);
  std::vector<std::string> found;
  for (const auto& [name, data] : detail::read_zip_entries(project)) {
    if (!name.starts_with("Metadata/plate_") || !name.ends_with(".png") || name.ends_with("_small.png"))
      continue;
    found.push_back(data);
    EXPECT_EQ(decode_png(data).width, PLATE_PICTURE_SIZE);
    write_file(folder / (project.stem().string() + "_" + fs::path(name).filename().string()), data);
  }
  EXPECT_EQ(static_cast<int>(found.size()), used_plates);
  std::vector<std::string> handed_png;
  for (const PlatePicture& p : handed) handed_png.push_back(p.png);
  EXPECT_EQ(handed_png, found);
}

Outcome check_all(const ThreeMfResult& r, const std::string& label) {
  Outcome o;
  EXPECT_EQ(static_cast<int>(r.files.size()), r.chunks);
  EXPECT_EQ(r.plate_pictures.size(), r.files.size());
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    const fs::path& f = r.files[i];
    SCOPED_TRACE(f.filename().string());
    json got = check_plates(f);
    EXPECT_EQ(got["problems"], json::array());
    o.plates.emplace_back();
    for (const auto& p : got["plates"]) o.plates.back().push_back(p[1].get<int>());
    keep_pictures(f, static_cast<int>(o.plates.back().size()),
                  i < r.plate_pictures.size() ? r.plate_pictures[i] : std::vector<PlatePicture>{}, label);
    for (const auto& n : got["oversize"]) o.oversize.push_back(n.get<std::string>());
    o.off_centre += static_cast<int>(got["off_centre"].size());
    o.filaments.push_back(got["filaments"].get<int>());
    if (o.plates.size() == 1) {
      o.density = got["density"].get<double>();
      o.group_fill = got["group_fill"].get<double>();
    }
  }
  return o;
}

std::string describe(const Outcome& o) {
  std::string s;
  for (const auto& file : o.plates) {
    s += "[";
    for (int n : file) s += std::to_string(n) + " ";
    s += "] ";
  }
  return s;
}

class Plates : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir_;
};

TEST_P(Plates, CastleExample) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  JobInputs in;
  in.moc_path = (source_dir() / "examples/castle.ldr").string();
  in.library_path = (source_dir() / "examples/library").string();
  in.output_path = (dir_ / "out").string();
  in.output_mode = output_mode_for(*slicer_from_string(GetParam()));
  auto payload = run_job(in, {}).payload;
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(payload && payload->three_mf);
  Outcome o = check_all(*payload->three_mf, "castle-" + GetParam());
  int total = 0;
  for (const auto& file : o.plates)
    for (int n : file) total += n;
  EXPECT_EQ(total, payload->three_mf->total_parts);
  EXPECT_TRUE(o.oversize.empty());
  EXPECT_EQ(o.off_centre, 0);
  std::cout << "castle " << GetParam() << ": " << total << " parts, plates " << describe(o) << "\n";
}

// The corpus parts in 7 colours x 60 pieces: a plate a colour, one file, each
// plate's group in its middle.
TEST_P(Plates, SevenColoursOfCorpusParts) {
  std::vector<fs::path> stls;
  for (const fs::path& folder : {source_dir() / "examples/library", data_dir() / "stl"})
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".stl") stls.push_back(e.path());
  std::sort(stls.begin(), stls.end());
  ASSERT_EQ(stls.size(), 11u);
  const fs::path set = dir_ / "set";
  const std::vector<std::string> colors = {"Black", "Blue",  "Green", "Light_Bluish_Gray",
                                            "Red",   "White", "Yellow"};
  for (std::size_t c = 0; c < colors.size(); ++c) {
    fs::create_directories(set / colors[c]);
    for (int j = 0; j < 60; ++j) {
      const fs::path& stl = stls[(static_cast<std::size_t>(j) + c) % stls.size()];
      fs::create_symlink(stl,
                         set / colors[c] / (stl.stem().string() + "_" + std::to_string(j + 1) + ".stl"));
    }
  }
  ThreeMfResult r = build_3mf_files(set, GetParam());
  Outcome o = check_all(r, "seven-colours-" + GetParam());
  EXPECT_EQ(o.plates, (std::vector<std::vector<int>>{{60, 60, 60, 60, 60, 60, 60}}));
  EXPECT_EQ(o.off_centre, 0);
  EXPECT_EQ(o.filaments, std::vector<int>{7});
  EXPECT_TRUE(r.warnings.empty());
  std::cout << "7 x 60 " << GetParam() << ": plates " << describe(o) << "density " << o.density << ", group fill "
            << o.group_fill << "\n";
}

// Long plates (1x16, 2x16) lie side by side and turn where a row is full; a
// 32x32 baseplate gets a plate of its own, centred, and a warning.
TEST_P(Plates, LongAndOversizeParts) {
  const fs::path set = dir_ / "set";
  for (int i = 1; i <= 25; ++i)
    write_file(set / "Black" / ("4282_plate_2x16_" + std::to_string(i) + ".stl"),
               box_stl(15.8f, 127.8f, 3.2f));
  for (int i = 1; i <= 35; ++i)
    write_file(set / "Tan" / ("4282_plate_1x16_" + std::to_string(i) + ".stl"), box_stl(7.8f, 127.8f, 3.2f));
  write_file(set / "Green" / "3811_1.stl", box_stl(255.8f, 255.8f, 3.2f));
  write_file(set / "Green" / "3001_1.stl", box_stl(31.8f, 15.8f, 11.4f));
  // 300 mm long: it fits the 256 mm bed only turned.
  write_file(set / "Red" / "long_1.stl", box_stl(300.0f, 20.0f, 3.2f));
  ThreeMfResult r = build_3mf_files(set, GetParam());
  Outcome o = check_all(r, "long-and-oversize-" + GetParam());
  // Black: 18 + 7; Green: the baseplate alone, then the brick; Red: the long
  // part, turned; Tan: 30 + 5.
  EXPECT_EQ(o.plates, (std::vector<std::vector<int>>{{18, 7, 1, 1, 1, 30, 5}}));
  const std::string model = detail::read_zip_entry(r.files.at(0), "3D/3dmodel.model").value();
  EXPECT_NE(model.find("transform=\"0.766 0.6428 0 -0.6428 0.766 0 0 0 1 "), std::string::npos);
  EXPECT_EQ(o.oversize, std::vector<std::string>{"3811_1"});
  EXPECT_EQ(r.warnings, std::vector<std::string>{"too large for the plate: 3811_1"});
  AssemblyResult a;
  a.set_num = "moc";
  auto lines = report_lines(a, r, NamingMode::KEEP_ORIGINAL);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "   ⚠️ too large for the plate: 3811_1"), lines.end());
}

// 50 colours: 16 filaments a project, so four files, each colour's plate in
// one of them, every file ready to slice.
TEST_P(Plates, FiftyColoursMakeSeveralFiles) {
  const fs::path set = dir_ / "set";
  for (int c = 0; c < 50; ++c)
    for (int i = 1; i <= 3; ++i)
      write_file(set / ("Colour_" + std::to_string(100 + c)) / ("3001_" + std::to_string(i) + ".stl"),
                 box_stl(31.8f, 15.8f, 11.4f));
  ThreeMfResult r = build_3mf_files(set, GetParam());
  Outcome o = check_all(r, "fifty-colours-" + GetParam());
  EXPECT_EQ(o.filaments, (std::vector<int>{16, 16, 16, 2}));
  std::vector<std::vector<int>> plates;
  for (int filaments : {16, 16, 16, 2}) plates.emplace_back(filaments, 3);
  EXPECT_EQ(o.plates, plates);
  EXPECT_EQ(o.off_centre, 0);
}

INSTANTIATE_TEST_SUITE_P(Slicers, Plates, ::testing::Values("orca", "bambu"),
                         [](const auto& info) { return info.param; });

}  // namespace
