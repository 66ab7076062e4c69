#include "core/sources/mesh_repair.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <ostream>
#include <regex>
#include <string>

#include "core/sources/ldraw_mesh.h"
#include "test_support.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using core::Triangle;
using core::TriangleList;
using core::Vertex;

Triangle tri(Vertex a, Vertex b, Vertex c) {
  return {a, b, c};
}

// A quad a b c d, counter-clockwise seen from the side it faces.
void quad(TriangleList& t, Vertex a, Vertex b, Vertex c, Vertex d) {
  t.push_back({a, b, c});
  t.push_back({a, c, d});
}

// An axis-aligned box facing outward, without the faces named in `skip`
// ("-z" is the bottom, "+z" the top, ...).
TriangleList box(Vertex lo, Vertex hi, std::string skip = "") {
  const double x0 = lo.x, y0 = lo.y, z0 = lo.z, x1 = hi.x, y1 = hi.y, z1 = hi.z;
  TriangleList t;
  auto face = [&](const char* name, Vertex a, Vertex b, Vertex c, Vertex d) {
    if (skip.find(name) == std::string::npos) quad(t, a, b, c, d);
  };
  face("-z", {x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0});
  face("+z", {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1});
  face("-y", {x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1});
  face("+y", {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0});
  face("-x", {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {x0, y1, z0});
  face("+x", {x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1});
  return t;
}

constexpr int SIDES = 16;

Vertex on_circle(double r, int i, double z) {
  const double a = 2 * std::numbers::pi * i / SIDES;
  return {r * std::cos(a), r * std::sin(a), z};
}

// Area of the 16-gon of radius r.
double polygon_area(double r) {
  return 0.5 * SIDES * r * r * std::sin(2 * std::numbers::pi / SIDES);
}

// A stud as LDraw draws one: a wall and a top, open where it stands.
TriangleList open_stud(double r, double h) {
  TriangleList t;
  for (int i = 0; i < SIDES; ++i) {
    quad(t, on_circle(r, i, 0), on_circle(r, i + 1, 0), on_circle(r, i + 1, h), on_circle(r, i, h));
    t.push_back(tri({0, 0, h}, on_circle(r, i, h), on_circle(r, i + 1, h)));
  }
  return t;
}

// A tube end: outer and inner wall and the ring at the bottom, open at the
// top, where two circles are left.
TriangleList open_tube(double outer, double inner, double h) {
  TriangleList t;
  for (int i = 0; i < SIDES; ++i) {
    quad(t, on_circle(outer, i, 0), on_circle(outer, i + 1, 0), on_circle(outer, i + 1, h),
         on_circle(outer, i, h));
    quad(t, on_circle(inner, i + 1, 0), on_circle(inner, i, 0), on_circle(inner, i, h),
         on_circle(inner, i + 1, h));
    quad(t, on_circle(inner, i, 0), on_circle(inner, i + 1, 0), on_circle(outer, i + 1, 0),
         on_circle(outer, i, 0));
  }
  return t;
}

// An L-shaped prism (a 20 × 20 square less a 10 × 10 corner), 5 high, its top
// missing: a hole that is not convex.
TriangleList open_l_prism() {
  const Vertex p[6] = {{0, 0, 0}, {20, 0, 0}, {20, 10, 0}, {10, 10, 0}, {10, 20, 0}, {0, 20, 0}};
  TriangleList t;
  // The bottom, seen from below (clockwise from above).
  t.push_back({p[0], p[5], p[3]});
  t.push_back({p[0], p[3], p[1]});
  t.push_back({p[1], p[3], p[2]});
  t.push_back({p[3], p[5], p[4]});
  for (int i = 0; i < 6; ++i) {
    const Vertex a = p[i], b = p[(i + 1) % 6];
    quad(t, a, b, {b.x, b.y, 5}, {a.x, a.y, 5});
  }
  return t;
}

TriangleList turned(TriangleList t) {
  for (Triangle& tri : t) std::swap(tri[1], tri[2]);
  return t;
}

TriangleList operator+(TriangleList a, const TriangleList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::function<TriangleList()> soup;
  double volume;
  std::size_t shells;
  std::size_t holes;    // loops capped
  bool t_junctions;     // some edge split
  std::size_t flipped;  // faces turned over
};

const Case CASES[] = {
    {"cube without its top",
     [] {
       return box({0, 0, 0}, {10, 10, 10}, "+z");
     },
     1000, 1, 1, false, 0},
    {"cube whose front meets the bottom and top halfway",
     [] {
       // The front is two quads with corners at x = 5, in the middle of the
       // bottom's and the top's single edges there.
       TriangleList t = box({0, 0, 0}, {10, 10, 10}, "-y");
       quad(t, {0, 0, 0}, {5, 0, 0}, {5, 0, 10}, {0, 0, 10});
       quad(t, {5, 0, 0}, {10, 0, 0}, {10, 0, 10}, {5, 0, 10});
       return t;
     },
     1000, 1, 0, true, 0},
    {"stud without its base", [] { return open_stud(2.4, 1.8); }, polygon_area(2.4) * 1.8, 1, 1, false, 0},
    {"tube end: one cap with a hole", [] { return open_tube(3.25, 2.4, 8); },
     (polygon_area(3.25) - polygon_area(2.4)) * 8, 1, 2, false, 0},
    {"hole that is not convex", open_l_prism, 300 * 5, 1, 1, false, 0},
    {"one face wound the wrong way",
     [] {
       TriangleList t = box({0, 0, 0}, {10, 10, 10});
       std::swap(t[5][1], t[5][2]);
       return t;
     },
     1000, 1, 0, false, 1},
    {"cube inside out",
     [] {
       return turned(box({0, 0, 0}, {10, 10, 10}));
     },
     1000, 1, 0, false, 12},
    {"duplicate and degenerate faces",
     [] {
       TriangleList t = box({0, 0, 0}, {10, 10, 10});
       t.push_back(t[3]);                                     // the same face again
       t.push_back(tri({0, 0, 0}, {5, 0, 0}, {10, 0, 0}));    // on a line
       t.push_back(tri({0, 0, 0}, {0, 0, 0}, {10, 10, 10}));  // two corners in one
       return t;
     },
     1000, 1, 0, false, 0},
    {"corners that miss each other by a micrometre",
     [] {
       TriangleList t = box({0, 0, 0}, {10, 10, 10});
       for (std::size_t i = 0; i < t.size(); ++i)
         for (Vertex& v : t[i]) v.x += (i % 3 == 0 ? 0.0007 : -0.0004) * (v.x > 5 ? 1 : 0);
       return t;
     },
     1000, 1, 0, false, 0},
    {"two overlapping cubes",
     [] {
       return box({0, 0, 0}, {10, 10, 10}) + box({5, 5, 5}, {15, 15, 15});
     },
     2000, 2, 0, false, 0},
    {"two boxes drawing the face they share (it goes)",
     [] {
       return box({0, 0, 0}, {10, 10, 10}) + box({0, 0, 10}, {10, 10, 20});
     },
     2000, 1, 0, false, 0},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class CloseMesh : public ::testing::TestWithParam<Case> {};

TEST_P(CloseMesh, GivesClosedOutwardShellsOfTheExpectedVolume) {
  const Case& c = GetParam();
  const TriangleList soup = c.soup();
  core::MeshRepairStats stats;
  const TriangleList out = core::close_mesh(soup, &stats);
  const core::MeshCheck check = core::check_mesh(out);
  EXPECT_TRUE(check.closed()) << "open " << check.open_edges << ", degenerate " << check.degenerate_faces
                              << ", duplicate " << check.duplicate_faces << ", inward "
                              << check.inward_shells;
  EXPECT_EQ(stats.open_edges, 0u);
  EXPECT_NEAR(core::signed_volume(out), c.volume, c.volume * 1e-4);
  EXPECT_EQ(stats.shells, c.shells);
  EXPECT_EQ(stats.holes_filled, c.holes);
  EXPECT_EQ(stats.t_junction_splits > 0, c.t_junctions);
  EXPECT_EQ(stats.faces_flipped, c.flipped);
  EXPECT_EQ(stats.faces_in, soup.size());
  EXPECT_EQ(stats.faces_out, out.size());
}

INSTANTIATE_TEST_SUITE_P(Soups, CloseMesh, ::testing::ValuesIn(CASES), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST(CloseMesh, TubeCapIsAnAnnulusNotTwoDiscs) {
  core::MeshRepairStats stats;
  core::close_mesh(open_tube(3.25, 2.4, 8), &stats);
  // A ring of 16 + 16 corners takes 32 triangles; a disc over each circle
  // would take 14 each.
  EXPECT_EQ(stats.cap_faces, 2u * SIDES);
}

TEST(CheckMesh, FindsWhatIsWrong) {
  const TriangleList cube = box({0, 0, 0}, {10, 10, 10});
  EXPECT_TRUE(core::check_mesh(cube).closed());
  EXPECT_EQ(core::check_mesh(box({0, 0, 0}, {10, 10, 10}, "+z")).open_edges, 4u);
  EXPECT_EQ(core::check_mesh(turned(cube)).inward_shells, 1u);
  EXPECT_EQ(core::check_mesh(cube + TriangleList{cube[0]}).duplicate_faces, 1u);
  TriangleList flat = cube;
  flat.push_back(tri({0, 0, 0}, {5, 0, 0}, {10, 0, 0}));
  EXPECT_EQ(core::check_mesh(flat).degenerate_faces, 1u);
  const core::MeshCheck two = core::check_mesh(cube + box({10, 10, 0}, {20, 20, 10}));
  EXPECT_TRUE(two.closed());
  EXPECT_EQ(two.shared_edges, 1u);  // the cubes meet along one edge
}

TEST(CloseMesh, ASheetWithoutVolumeGoes) {
  TriangleList sheet;
  quad(sheet, {0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0});
  core::MeshRepairStats stats;
  EXPECT_TRUE(core::close_mesh(sheet, &stats).empty());
  EXPECT_EQ(stats.flat_shells_dropped, 1u);
  EXPECT_TRUE(core::close_mesh({}).empty());
}

// ---- Real parts ------------------------------------------------------------

// Volumes of the parts of tests/data/ldraw as admesh gives them when it closes
// the open meshes itself (admesh --fill-holes), mm³.
const struct {
  const char* part;
  double volume;
} SMALL_LIBRARY[] = {
    {"3001", 2520.98}, {"3024", 196.15},  {"3069b", 303.87},
    {"3062b", 297.04}, {"3040b", 667.87}, {"3039", 1051.03},
};

TEST(CloseMeshLdraw, PartsOfTheSmallLibraryCloseAndKeepTheirVolume) {
  core::LdrawMesher mesher(test::data_dir() / "ldraw");
  for (const auto& p : SMALL_LIBRARY) {
    SCOPED_TRACE(p.part);
    const TriangleList open = mesher.mesh_file(*mesher.find_part(p.part)).triangles;
    core::MeshRepairStats stats;
    const TriangleList out = core::close_mesh(open, &stats);
    EXPECT_TRUE(core::check_mesh(out).closed());
    EXPECT_NEAR(core::signed_volume(out), p.volume, p.volume * 0.02);
  }
  // 3001: the body, eight studs and three tubes, each capped where it stands.
  core::MeshRepairStats stats;
  core::close_mesh(mesher.mesh_file(*mesher.find_part("3001")).triangles, &stats);
  EXPECT_EQ(stats.shells, 12u);
  EXPECT_EQ(stats.holes_filled, 8u + 2 * 3);
}

// The complete library where there is one: parts chosen for what makes them
// hard (printed surfaces in many pieces, corners that miss by a few
// micrometres, thin slits, sheets, surfaces that cross).
TEST(CloseMeshLdraw, HardPartsOfTheCompleteLibraryClose) {
  fs::path root = "/tmp/ldraw";
  if (const char* env = std::getenv("LDRAWDIR"); env && *env) root = env;
  if (!fs::is_directory(root / "parts")) GTEST_SKIP() << "no complete LDraw library at " << root;
  // The library's own primitives: the parts were chosen for the shapes those give.
  core::LdrawOptions standard;
  standard.high_res_primitives = false;
  core::LdrawMesher mesher(root, standard);
  const char* parts[] = {"3001",     "3626bph4", "11125",    "2431d01", "245",   "2476b",       "2471",
                         "u9148c01", "u9079",    "50946p01", "2712",    "30622", "u9153p02c02", "4497946"};
  int tried = 0;
  for (const char* part : parts) {
    auto file = mesher.find_part(part);
    if (!file) continue;
    SCOPED_TRACE(part);
    ++tried;
    const core::MeshCheck check = core::check_mesh(core::close_mesh(mesher.mesh_file(*file).triangles));
    EXPECT_TRUE(check.closed()) << "open " << check.open_edges << ", degenerate " << check.degenerate_faces
                                << ", duplicate " << check.duplicate_faces << ", inward "
                                << check.inward_shells;
  }
  EXPECT_GT(tried, 0);
}

// admesh, an independent checker, finds nothing to add where it is installed.
TEST(CloseMeshLdraw, AdmeshAddsNoFacet) {
  if (std::system("command -v admesh >/dev/null 2>&1") != 0) GTEST_SKIP() << "admesh is not installed";
  core::LdrawMesher mesher(test::data_dir() / "ldraw");
  test::TempDir tmp;
  for (const auto& p : SMALL_LIBRARY) {
    SCOPED_TRACE(p.part);
    core::MeshRepairStats stats;
    const TriangleList out = core::close_mesh(mesher.mesh_file(*mesher.find_part(p.part)).triangles, &stats);
    const fs::path stl = tmp / (std::string(p.part) + ".stl");
    test::write_file(stl, core::binary_stl(out, p.part));
    std::string report;
    FILE* pipe = ::popen(("admesh '" + stl.string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) report.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0) << report;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Facets added\s*:\s*(\d+))"))) << report;
    EXPECT_EQ(m[1], "0");
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Number of parts\s*:\s*(\d+))"))) << report;
    EXPECT_EQ(std::stoul(m[1]), stats.shells);
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Volume\s*:\s*([0-9.]+))"))) << report;
    EXPECT_NEAR(std::stod(m[1]), core::signed_volume(out), p.volume * 1e-3);
  }
}

}  // namespace
}  // namespace tessaloom
