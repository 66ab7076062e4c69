/*
 * Meshes LDraw part files into triangle lists in millimetres with LdrawMesher, and checks the
 * results against known parts. The checks cover sizes and outward windings, BFC winding rules
 * through inverted and mirrored references, and the order in which references are searched.
 * Cycles, too deep nesting and parts without surfaces must fail with a message. Parts too complex
 * or too large are refused within a time and memory bound. Sub-files are cached per mesher, and
 * the closed-mesh check must hold even far from the origin. The figures show that 1 LDU is 0.4 mm:
 * a cube of 10 LDU gives 4 mm sides, and 25,000 LDU gives 10 m.
 */
#include "core/sources/ldraw_mesh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/base/error.h"
#include "ldraw_test_util.h"
#include "test_support.h"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using core::LdrawMesher;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The faces of a 10 LDU cube, each quad counter-clockwise seen from outside.
const char* const CUBE_OUT =
    "4 16 0 0 0 0 0 10 0 10 10 0 10 0\n"
    "4 16 10 0 0 10 10 0 10 10 10 10 0 10\n"
    "4 16 0 0 0 10 0 0 10 0 10 0 0 10\n"
    "4 16 0 10 0 0 10 10 10 10 10 10 10 0\n"
    "4 16 0 0 0 0 10 0 10 10 0 10 0 0\n"
    "4 16 0 0 10 10 0 10 10 10 10 0 10 10\n";
// The same faces wound the other way.
const char* const CUBE_IN =
    "4 16 0 10 0 0 10 10 0 0 10 0 0 0\n"
    "4 16 10 0 10 10 10 10 10 10 0 10 0 0\n"
    "4 16 0 0 10 10 0 10 10 0 0 0 0 0\n"
    "4 16 10 10 0 10 10 10 0 10 10 0 10 0\n"
    "4 16 10 0 0 10 10 0 0 10 0 0 0 0\n"
    "4 16 0 10 10 10 10 10 10 0 10 0 0 10\n";

// These are the position and matrix fields of a type-1 reference line. The position is 0 0 0, and
// the nine entries are the identity or the identity with x negated.
const char* const IDENTITY = " 0 0 0 1 0 0 0 1 0 0 0 1 ";
const char* const MIRROR_X = " 0 0 0 -1 0 0 0 1 0 0 0 1 ";

// The area is half the length of the cross product of two edges. It is used to find degenerate
// triangles.
double triangle_area(const core::Triangle& t) {
  const double ax = t[1].x - t[0].x, ay = t[1].y - t[0].y, az = t[1].z - t[0].z;
  const double bx = t[2].x - t[0].x, by = t[2].y - t[0].y, bz = t[2].z - t[0].z;
  const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
  return 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
}

struct KnownPart {
  const char* part;
  double x, y, z;  // millimetres
};

TEST(LdrawMesh, KnownPartsHaveKnownSizesAndOutwardWindings) {
  const KnownPart cases[] = {
      {"3001", 32.0, 16.0, 11.2},  // Brick 2 x 4, studs included
      {"3024", 8.0, 8.0, 4.8},     // Plate 1 x 1
      {"3069b", 16.0, 8.0, 3.2},   // Tile 1 x 2 with groove
      {"3062b", 8.0, 8.0, 11.2},   // Brick 1 x 1 round, hollow stud
      {"3039", 16.0, 16.0, 11.2},  // Slope 45 2 x 2
  };
  LdrawMesher mesher(test::data_dir() / "ldraw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto file = mesher.find_part(c.part);
    ASSERT_TRUE(file);
    core::LdrawMesh mesh = mesher.mesh_file(*file);
    core::Bounds b = core::get_bbox(mesh.triangles);
    EXPECT_NEAR(b[1] - b[0], c.x, 1e-6);
    EXPECT_NEAR(b[3] - b[2], c.y, 1e-6);
    EXPECT_NEAR(b[5] - b[4], c.z, 1e-6);
    // The lowest corner of each part is at z = 0.
    EXPECT_DOUBLE_EQ(b[4], 0.0);
    // A positive signed volume means the faces are wound outward.
    EXPECT_GT(core::signed_volume(mesh.triangles), 0.0);
    double smallest = 1e9;
    for (const auto& t : mesh.triangles) smallest = std::min(smallest, triangle_area(t));
    // No triangle has a near-zero area, so no degenerate ones are left in the mesh.
    EXPECT_GT(smallest, 1e-10);
    EXPECT_THAT(mesh.uncertified_files, IsEmpty());
    EXPECT_THAT(mesh.missing_files, IsEmpty());
    EXPECT_THAT(mesh.ldraw_org, ::testing::StartsWith("0 !LDRAW_ORG Part UPDATE"));
  }
}

struct WindingCase {
  const char* label;
  std::string cube;  // s/cube.dat
  std::string part;  // the lines of parts/p.dat after its header
  // A cube of 4 mm sides gives 4³ = 64. A negative volume means inward faces, and two cubes give
  // 128.
  double volume;     // mm³: 64 for one outward cube of 10 LDU (4 mm)
  std::vector<std::string> uncertified;
};

TEST(LdrawMesh, BfcWindingsComeOutCounterClockwiseSeenFromOutside) {
  const std::string certified = "0 BFC CERTIFY CCW\n";
  const std::string ref = std::string("1 16") + IDENTITY + "s\\cube.dat\n";
  const std::string mirrored = std::string("1 16") + MIRROR_X + "s\\cube.dat\n";
  const std::string shifted = "1 16 20 0 0 1 0 0 0 1 0 0 0 1 s\\cube2.dat\n";
  // Traces: a CW-certified file of inward-drawn quads comes out outward (64). INVERTNEXT flips
  // only the next reference, so the shifted cube2 adds another +64 (128). A mirroring matrix is
  // made up for, and with INVERTNEXT the inward cube turns outward. An uncertified file keeps its
  // winding (-64) and ignores INVERTNEXT. NOCERTIFY makes a later BFC CW of no effect. Uncertified
  // files are named relative to parts/, with forward slashes.
  const WindingCase cases[] = {
      {"ccw file", certified + CUBE_OUT, certified + ref, 64, {}},
      {"cw file", std::string("0 BFC CERTIFY CW\n") + CUBE_IN, certified + ref, 64, {}},
      {"cw switch", certified + "0 BFC CW\n" + CUBE_IN, certified + ref, 64, {}},
      {"switch back", certified + "0 BFC CW\n0 BFC CCW\n" + CUBE_OUT, certified + ref, 64, {}},
      {"invertnext", certified + CUBE_IN, certified + "0 BFC INVERTNEXT\n" + ref, 64, {}},
      {"invertnext once", certified + CUBE_IN, certified + "0 BFC INVERTNEXT\n" + ref + shifted, 128, {}},
      {"mirror", certified + CUBE_OUT, certified + mirrored, 64, {}},
      {"mirror and invertnext", certified + CUBE_IN, certified + "0 BFC INVERTNEXT\n" + mirrored, 64, {}},
      {"uncertified kept", CUBE_IN, certified + ref, -64, {"s/cube.dat"}},
      {"uncertified part", certified + CUBE_OUT, "0 BFC INVERTNEXT\n" + ref, 64, {"p.dat"}},
      {"nocertify",
       std::string("0 BFC NOCERTIFY\n0 BFC CW\n") + CUBE_OUT,
       certified + ref,
       64,
       {"s/cube.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir lib;
    test::write_file(lib / "p/readme.txt", "");
    // A header line comes before the cube's lines.
    test::write_file(lib / "parts/s/cube.dat", "0 Cube\n" + c.cube);
    test::write_file(lib / "parts/s/cube2.dat", certified + CUBE_OUT);
    test::write_file(lib / "parts/p.dat", "0 Part\n0 Name: p.dat\n" + c.part);
    LdrawMesher mesher(lib.path());
    core::LdrawMesh mesh = mesher.mesh_file(lib / "parts/p.dat");
    EXPECT_NEAR(core::signed_volume(mesh.triangles), c.volume, 1e-9);
    EXPECT_EQ(mesh.uncertified_files, c.uncertified);
  }
}

// The five references resolve as follows. "s\sub.dat" finds S/Sub.DAT regardless of case, with the
// backslash as separator. "48\FINE.dat" finds p/48/fine.dat, but plain "fine.dat" is not found.
// box.dat comes from parts/, since p/box.dat holds no faces. extra.dat is found in Unofficial/p.
// That makes four cubes of 6 quads × 2 = 48 triangles.
TEST(LdrawMesh, ResolvesReferencesThroughTheSearchOrder) {
  test::TempDir lib;
  const std::string cube = "0 BFC CERTIFY CCW\n" + std::string(CUBE_OUT);
  test::write_file(lib / "parts/S/Sub.DAT", cube);         // case differs from the reference
  test::write_file(lib / "p/48/fine.dat", cube);           // only as "48\fine.dat"
  test::write_file(lib / "p/box.dat", "0 BFC CERTIFY\n");  // parts/ wins over p/
  test::write_file(lib / "parts/box.dat", cube);
  test::write_file(lib / "Unofficial/p/extra.dat", cube);                     // only in the unofficial folder
  test::write_file(lib / "parts/p.dat", std::string("0 BFC CERTIFY CCW\n") +  //
                                            "1 16" + IDENTITY + "s\\sub.dat\n" +    //
                                            "1 16" + IDENTITY + "48\\FINE.dat\n" +  //
                                            "1 16" + IDENTITY + "fine.dat\n" +      //
                                            "1 16" + IDENTITY + "box.dat\n" +       //
                                            "1 16" + IDENTITY + "extra.dat\n");
  LdrawMesher mesher(lib.path());
  core::LdrawMesh mesh = mesher.mesh_file(*mesher.find_part("P"));
  EXPECT_EQ(mesh.triangles.size(), 4u * 12u);
  EXPECT_THAT(mesh.missing_files, ElementsAre("fine.dat"));
  // find_part refuses sub-parts, whether named with or without s/, and names reaching outside
  // parts/. "P" finds parts/p.dat regardless of case.
  EXPECT_FALSE(mesher.find_part("s/sub"));
  EXPECT_FALSE(mesher.find_part("sub"));
  EXPECT_FALSE(mesher.find_part("..\\parts\\p"));
}

TEST(LdrawMesh, CyclesAndAbsurdDepthFailWithAMessage) {
  test::TempDir lib;
  // a.dat and s/b.dat reference each other.
  test::write_file(lib / "parts/a.dat", std::string("1 16") + IDENTITY + "s\\b.dat\n");
  test::write_file(lib / "parts/s/b.dat", std::string("1 16") + IDENTITY + "a.dat\n");
  std::string chain_top;
  // The loop writes MAX_DEPTH + 1 files, d0 to dN. Each references the next, and only the last
  // holds faces. Counting deep.dat's reference to d0, the chain nests past the limit.
  for (int i = 0; i <= core::ldraw::MAX_DEPTH; ++i)
    test::write_file(lib / ("p/d" + std::to_string(i) + ".dat"),
                     i == core::ldraw::MAX_DEPTH
                         ? std::string(CUBE_OUT)
                         : "1 16" + std::string(IDENTITY) + "d" + std::to_string(i + 1) + ".dat\n");
  test::write_file(lib / "parts/deep.dat", std::string("1 16") + IDENTITY + "d0.dat\n");
  // A comment and a type-2 line give no surfaces.
  test::write_file(lib / "parts/empty.dat", "0 Nothing but a comment\n2 24 0 0 0 1 1 1\n");

  LdrawMesher mesher(lib.path());
  const struct {
    const char* part;
    const char* message;
  } cases[] = {{"a", "cycle"}, {"deep", "nested more than 64"}, {"empty", "has no surfaces"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    try {
      mesher.mesh_file(*mesher.find_part(c.part));
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
  }
}

// Parts that ask for more than any printer can take are refused by their
// counts and sizes, before the triangles are made: quickly, in little memory.
TEST(LdrawMesh, TooComplexOrTooLargePartsAreRefused) {
  test::TempDir lib;
  test::write_reference_bomb(lib.path(), "bomb");
  // 1200 × 1000 = 1.2 million triangles: under the limit alone, over it twice.
  std::string thousand = "0 BFC CERTIFY CCW\n", twelve_hundred = thousand;
  for (int i = 0; i < 1000; ++i) thousand += std::string("1 16") + IDENTITY + "tri.dat\n";
  for (int i = 0; i < 1200; ++i) twelve_hundred += std::string("1 16") + IDENTITY + "s\\k.dat\n";
  test::write_file(lib / "parts/s/k.dat", thousand);
  test::write_file(lib / "parts/s/h.dat", twelve_hundred);
  const std::string half = std::string("1 16") + IDENTITY + "s\\h.dat\n";
  test::write_file(lib / "parts/halves.dat", half + half);
  // 25,000 LDU is exactly 10 m.
  test::write_file(lib / "parts/ten_m.dat", "3 16 0 0 0 25000 0 0 0 0 10\n");
  test::write_file(lib / "parts/over_ten_m.dat", "3 16 0 0 0 25001 0 0 0 0 10\n");
  test::write_file(lib / "parts/scaled.dat", "1 16 0 0 0 1e30 0 0 0 1 0 0 0 1 tri.dat\n");
  // The offset of 1e30 LDU at 0.4 mm each gives the 4e+29 in the message, even though tri.dat
  // itself is small.
  test::write_file(lib / "parts/far_off.dat", "1 16 0 -1e30 0 1 0 0 0 1 0 0 0 1 tri.dat\n");
  test::write_file(lib / "p/big.dat", "1 16 0 0 0 1e300 0 0 0 1 0 0 0 1 tri.dat\n");
  // big.dat's scale of 1e300, scaled again by 1e300, overflows the double range, and the size is
  // reported as inf.
  test::write_file(lib / "parts/overflow.dat", "1 16 0 0 0 1e300 0 0 0 1 0 0 0 1 big.dat\n");

  const std::string too_complex = "too complex: more than 2,000,000 triangles";
  const struct {
    const char* part;
    std::string message;  // empty: converted
  } cases[] = {
      {"bomb", too_complex},
      {"halves", too_complex},
      {"ten_m", ""},
      {"over_ten_m", "damaged: 10000.4 mm across"},
      {"scaled", "damaged: 4e+30 mm across"},
      {"far_off", "damaged: 4e+29 mm across"},  // a small part, but not where its origin is
      {"overflow", "damaged: inf mm across"},
  };
  // The constant is pinned, so the expected message text stays in step with it.
  static_assert(core::ldraw::MAX_PART_TRIANGLES == 2'000'000);
  // The peak memory is reset here, so the 400 MB bound covers only the conversions that follow.
  test::reset_peak_rss();
  const auto start = std::chrono::steady_clock::now();
  LdrawMesher mesher(lib.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    try {
      const core::LdrawMesh mesh = mesher.mesh_file(*mesher.find_part(c.part));
      EXPECT_EQ(c.message, "") << "converted";
      // The one accepted part, ten_m, holds its single triangle.
      EXPECT_EQ(mesh.triangles.size(), 1u);
    } catch (const core::Error& e) {
      // The message must match in full, not as a substring.
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Expanded, the bomb alone would be 100 million triangles (7 GB).
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0);
  EXPECT_LT(test::peak_rss_mb(), 400.0);
}

TEST(LdrawMesh, SubFilesAreReadOncePerMesher) {
  test::TempDir lib;
  fs::copy(test::data_dir() / "ldraw", lib.path(), fs::copy_options::recursive);
  LdrawMesher mesher(lib.path());
  // Meshing once fills the mesher's cache of sub-files.
  const std::size_t first = mesher.mesh_file(*mesher.find_part("3001")).triangles.size();
  EXPECT_GT(mesher.cached_files(), 0u);
  // The studs of the next part come from the cache, not from the file.
  fs::remove(lib / "p/stud.dat");
  core::LdrawMesh again = mesher.mesh_file(*mesher.find_part("3001"));
  EXPECT_EQ(again.triangles.size(), first);
  EXPECT_THAT(again.missing_files, IsEmpty());
  EXPECT_THAT(LdrawMesher(lib.path()).mesh_file(lib / "parts/3001.dat").missing_files,
              ElementsAre("stud.dat"));
}

TEST(LdrawMesh, ClosedMeshCheck) {
  test::TempDir lib;
  test::write_file(lib / "parts/cube.dat", CUBE_OUT);
  std::string open = CUBE_OUT;
  // Cutting the text at the last "4 16" drops the sixth face, which leaves the box open.
  open = open.substr(0, open.rfind("4 16"));
  test::write_file(lib / "parts/open.dat", open);
  LdrawMesher mesher(lib.path());
  EXPECT_TRUE(core::is_closed(mesher.mesh_file(lib / "parts/cube.dat").triangles));
  EXPECT_FALSE(core::is_closed(mesher.mesh_file(lib / "parts/open.dat").triangles));
}

// Corners far beyond any part (a damaged file, 100 km or 10^300 mm out) are
// still told apart and welded: the check works on them without overflowing
// (the sanitizer build stops on an overflow).
TEST(LdrawMesh, ClosedMeshCheckFarFromTheOrigin) {
  // Four faces make a closed tetrahedron with its corner at (at, at, at) and edges of length side.
  auto tetrahedron = [](double at, double side) {
    const core::Vertex a{at, at, at}, b{at + side, at, at}, c{at, at + side, at}, d{at, at, at + side};
    return core::TriangleList{{a, c, b}, {a, b, d}, {a, d, c}, {b, c, d}};
  };
  // The offsets run to 100 km (1e8 mm) and to ±1e300 with 1e299 sides, and the sums of the largest
  // stay inside the double range.
  for (const auto& [at, side] : {std::pair{1e8, 1.0}, std::pair{-1e8, 1.0}, std::pair{4e15, 1e3},
                                 std::pair{1e300, 1e299}, std::pair{-1e300, 1e299}}) {
    SCOPED_TRACE(at);
    core::TriangleList t = tetrahedron(at, side);
    EXPECT_TRUE(core::is_closed(t));
    // Without one face the mesh must count as open at every offset.
    t.pop_back();
    EXPECT_FALSE(core::is_closed(t));
  }
  // Two corners less than 0.0001 mm apart are one, 100 km out as at the origin.
  core::TriangleList welded = tetrahedron(1e8, 1.0);
  // The corner moves 2e-5 mm, under the 0.0001 mm that welds corners, so the faces still meet and
  // the mesh stays closed.
  welded[3][0].x += 2e-5;
  EXPECT_TRUE(core::is_closed(welded));
}

}  // namespace
}  // namespace tessaloom
