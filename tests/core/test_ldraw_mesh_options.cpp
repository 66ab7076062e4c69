// The mesher's options: 48-sided primitives and the studs' fit allowance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "core/base/error.h"
#include "core/sources/ldraw_mesh.h"
#include "test_support.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using core::LdrawMesher;
using core::LdrawOptions;

// `n` triangles, each one of its own.
std::string triangles(int n) {
  std::string text = "0 BFC CERTIFY CCW\n";
  for (int i = 0; i < n; ++i) {
    const std::string x = std::to_string(i * 10);
    text += "3 16 " + x + " 0 0 " + x + " 0 10 " + std::to_string(i * 10 + 10) + " 0 0\n";
  }
  return text;
}

std::string reference(double x, const std::string& file, const char* matrix = "1 0 0 0 1 0 0 0 1") {
  return "1 16 " + std::to_string(x) + " 0 0 " + matrix + " " + file + "\n";
}

LdrawOptions with(bool high_res, double allowance_mm) {
  LdrawOptions options;
  options.high_res_primitives = high_res;
  options.stud_allowance_mm = allowance_mm;
  return options;
}

// Corners of a probe part (all of it standing on z = 0) within 5 mm of the
// vertical axis at x mm, y = 0, above its foot: where the part would meet
// them, a grown stud keeps a strip out to its former edge.
template <typename Visit>
void corners_at(const core::TriangleList& mesh, double x, Visit visit) {
  for (const auto& t : mesh)
    for (const auto& v : t)
      if (std::abs(v.x - x) <= 5.0 && std::abs(v.y) <= 5.0 && v.z > 1e-9) visit(v, std::hypot(v.x - x, v.y));
}

// The corners' least and greatest distances from the axis, and their height.
struct Round {
  double inner = std::numeric_limits<double>::infinity(), outer = 0.0, height = 0.0;
};

Round round_at(const core::TriangleList& mesh, double x) {
  Round r;
  corners_at(mesh, x, [&](const core::Vertex& v, double d) {
    r.inner = std::min(r.inner, d);
    r.outer = std::max(r.outer, d);
    r.height = std::max(r.height, v.z);
  });
  return r;
}

// The corners' distances from the axis, mm to 0.01.
std::set<double> radii_at(const core::TriangleList& mesh, double x) {
  std::set<double> radii;
  corners_at(mesh, x, [&](const core::Vertex&, double d) { radii.insert(std::round(d * 100.0) / 100.0); });
  return radii;
}

TEST(LdrawMeshOptions, PrimitivesOfP48ReplaceThoseOfPWhenAskedFor) {
  test::TempDir lib;
  test::write_file(lib / "p/disc.dat", triangles(1));
  test::write_file(lib / "p/48/disc.dat", triangles(3));
  test::write_file(lib / "p/8/disc.dat", triangles(2));
  test::write_file(lib / "p/plain.dat", triangles(1));
  test::write_file(lib / "p/48/box.dat", triangles(3));
  test::write_file(lib / "parts/box.dat", triangles(4));
  test::write_file(lib / "parts/s/sub.dat", "0 BFC CERTIFY CCW\n" + reference(0, "disc.dat"));
  const struct {
    const char* reference;
    std::size_t high_res, standard;  // triangles
  } cases[] = {
      {"disc.dat", 3, 1},      // p/48/ has it
      {"plain.dat", 1, 1},     // p/48/ has not
      {"48\\disc.dat", 3, 3},  // named as the 48-sided one
      {"8\\disc.dat", 2, 2},   // named as the 8-sided one
      {"box.dat", 4, 4},       // a part: only primitives of p/ are replaced
      {"s\\sub.dat", 3, 1},    // a primitive deeper down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    test::write_file(lib / "parts/probe.dat", "0 BFC CERTIFY CCW\n" + reference(0, c.reference));
    LdrawMesher high_res(lib.path(), with(true, 0.0)), standard(lib.path(), with(false, 0.0));
    EXPECT_EQ(high_res.mesh_file(lib / "parts/probe.dat").triangles.size(), c.high_res);
    EXPECT_EQ(standard.mesh_file(lib / "parts/probe.dat").triangles.size(), c.standard);
  }
  EXPECT_EQ(LdrawMesher(lib.path()).find_subfile("DISC.DAT"), lib / "p/48/disc.dat");
  EXPECT_EQ(LdrawMesher(lib.path(), with(false, 0.0)).find_subfile("disc.dat"), lib / "p/disc.dat");
}

// Side by side, 16 mm apart: what grows and what does not.
TEST(LdrawMeshOptions, TheAllowanceGrowsTheOuterRadiusOfStudPrimitivesOnly) {
  test::TempDir lib;
  fs::copy(test::data_dir() / "ldraw", lib.path(), fs::copy_options::recursive);
  const struct {
    const char* file;
    const char* matrix;
    double outer, inner;  // mm, as drawn
    bool grows;
  } cases[] = {
      {"stud.dat", "1 0 0 0 1 0 0 0 1", 2.4, 0.0, true},       // solid stud
      {"stud4.dat", "1 0 0 0 1 0 0 0 1", 3.2, 2.4, true},      // underside tube
      {"stud2a.dat", "1 0 0 0 1 0 0 0 1", 2.4, 1.6, true},     // hollow stud
      {"stud4od.dat", "1 0 0 0 1 0 0 0 1", 3.2, 2.4, false},   // a tube's hole: its outside is the part's
      {"4-4cyli.dat", "6 0 0 0 -4 0 0 0 6", 2.4, 2.4, false},  // a stud's wall, but not a stud
  };
  std::string probe = "0 BFC CERTIFY CCW\n";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    probe += reference(40.0 * i, cases[i].file, cases[i].matrix);
  test::write_file(lib / "parts/probe.dat", probe);

  for (double allowance : {0.0, -0.2, -0.05, 0.1, 0.2}) {
    SCOPED_TRACE(allowance);
    LdrawMesher mesher(lib.path(), with(true, allowance));
    const core::LdrawMesh mesh = mesher.mesh_file(lib / "parts/probe.dat");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.file);
      const Round r = round_at(mesh.triangles, 16.0 * i);
      // The library's 16-sided primitives give their corners to four decimals.
      EXPECT_NEAR(r.outer, c.outer + (c.grows ? allowance : 0.0), 2e-4);
      EXPECT_NEAR(r.inner, c.inner, 2e-4);
      EXPECT_NEAR(r.height, 1.6, 1e-9);
    }
  }
}

// 3062b's hollow stud stands in a ring of its top face, edge to edge: grown
// or shrunk, it still does, and the part gains or loses just the stud's ring.
TEST(LdrawMeshOptions, AClosedPartStaysClosedWithAnAllowance) {
  const fs::path part = test::data_dir() / "ldraw/parts/3062b.dat";
  const double volume =
      core::signed_volume(LdrawMesher(test::data_dir() / "ldraw").mesh_file(part).triangles);
  // A 16-gon of corner radius r has 8 r² sin(π/8) of area.
  auto sixteen_gon = [](double r) { return 8.0 * r * r * std::sin(M_PI / 8.0); };
  for (double allowance : {-0.2, 0.05, 0.2}) {
    SCOPED_TRACE(allowance);
    const core::LdrawMesh mesh =
        LdrawMesher(test::data_dir() / "ldraw", with(true, allowance)).mesh_file(part);
    EXPECT_TRUE(core::is_closed(mesh.triangles));
    EXPECT_NEAR(core::signed_volume(mesh.triangles) - volume,
                (sixteen_gon(2.4 + allowance) - sixteen_gon(2.4)) * 1.6, 0.01);
  }
}

// A stud primitive that holds another grows as a whole, once; the one inside
// stays as drawn, and the same file standing alone grows, whichever the
// mesher expands first.
TEST(LdrawMeshOptions, AStudPrimitiveInsideAnotherDoesNotGrowAgain) {
  test::TempDir lib;
  fs::copy(test::data_dir() / "ldraw", lib.path(), fs::copy_options::recursive);
  // A stud in a collar of 8 LDU (3.2 mm) and half its height, as stud5.dat
  // and stud19.dat have.
  test::write_file(lib / "p/studcollar.dat", "0 BFC CERTIFY CCW\n" + reference(0, "stud.dat") +
                                                 reference(0, "4-4cyli.dat", "8 0 0 0 -2 0 0 0 8") +
                                                 "1 16 0 -2 0 2 0 0 0 1 0 0 0 2 4-4ring3.dat\n");
  for (bool collar_first : {true, false}) {
    SCOPED_TRACE(collar_first ? "collar first" : "stud first");
    const std::string collar = reference(0, "studcollar.dat"), stud = reference(40, "stud.dat");
    test::write_file(lib / "parts/probe.dat",
                     "0 BFC CERTIFY CCW\n" + (collar_first ? collar + stud : stud + collar));
    LdrawMesher mesher(lib.path(), with(true, 0.1));
    const core::TriangleList mesh = mesher.mesh_file(lib / "parts/probe.dat").triangles;
    // The stud's top, its wall and the collar's inner edge, the grown collar.
    EXPECT_THAT(radii_at(mesh, 0.0), ::testing::ElementsAre(0.0, 2.4, 3.3));
    EXPECT_NEAR(round_at(mesh, 16.0).outer, 2.5, 2e-4);
  }
}

TEST(LdrawMeshOptions, AllowancesBeyondTheRangeAreRefusedAndOthersKeptInMicrometres) {
  const struct {
    double given;
    double kept;  // NaN: refused
    const char* described;
  } cases[] = {
      {0.2, 0.2, "48-sided primitives, stud allowance +0.200 mm"},
      {-0.2, -0.2, "48-sided primitives, stud allowance -0.200 mm"},
      {0.1234, 0.123, "48-sided primitives, stud allowance +0.123 mm"},
      {-0.0, 0.0, "48-sided primitives, stud allowance +0.000 mm"},
      {0.5, NAN, ""},
      {-0.2001, NAN, ""},
      {NAN, NAN, ""},
  };
  test::TempDir lib;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    if (std::isnan(c.kept)) {
      EXPECT_THROW(
          {
            try {
              LdrawMesher(lib.path(), with(true, c.given));
            } catch (const core::Error& e) {
              EXPECT_THAT(e.what(),
                          ::testing::HasSubstr("The stud allowance must be from -0.20 to +0.20 mm"));
              throw;
            }
          },
          core::Error);
      continue;
    }
    LdrawMesher mesher(lib.path(), with(true, c.given));
    EXPECT_EQ(mesher.options().stud_allowance_mm, c.kept);
    EXPECT_FALSE(std::signbit(mesher.options().stud_allowance_mm) && c.kept == 0.0);
    EXPECT_EQ(core::describe(mesher.options()), c.described);
  }
  EXPECT_EQ(core::describe(with(false, 0.0)), "standard primitives, stud allowance +0.000 mm");
}

}  // namespace
}  // namespace tessaloom
