// The object model text: its bytes, shared corners, rounding and number text.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "core/geometry/model_text.h"
#include "core/geometry/stl_mesh.h"
#include "test_support.h"

using namespace tessaloom::core;
using tessaloom::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Builds a triangle from nine coordinates, one corner after another.
Triangle tri(double x1, double y1, double z1, double x2, double y2, double z2, double x3, double y3,
             double z3) {
  return Triangle{Vertex{x1, y1, z1}, Vertex{x2, y2, z2}, Vertex{x3, y3, z3}};
}

}  // namespace

// Trace: the box is x 0..10, y 0..20, z 0..5. Vertices are centred in x and y on the box centre
// (5, 10), so x goes to -5 and 5 and y to -10 and 10. z is only shifted so that its minimum sits
// at 0, and here it is already 0. Every number keeps a decimal point, so 5 is written "5.0".
TEST(ObjectModel, WorkedExampleByteForByte) {
  const TriangleList mesh{tri(0, 0, 0, 10, 0, 0, 0, 20, 5)};
  const Bounds b = get_bbox(mesh);
  EXPECT_EQ(b, (Bounds{0, 10, 0, 20, 0, 5}));
  EXPECT_EQ(build_object_model(70000, mesh),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<model xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
            "xmlns:p=\"http://schemas.microsoft.com/3dmanufacturing/production/2015/06\" unit=\"millimeter\" "
            "xml:lang=\"en-US\">\n"
            "  <resources>\n"
            "    <object id=\"70000\" type=\"model\">\n"
            "      <mesh>\n"
            "        <vertices>\n"
            "          <vertex x=\"-5.0\" y=\"-10.0\" z=\"0.0\"/>\n"
            "          <vertex x=\"5.0\" y=\"-10.0\" z=\"0.0\"/>\n"
            "          <vertex x=\"-5.0\" y=\"10.0\" z=\"5.0\"/>\n"
            "        </vertices>\n"
            "        <triangles>\n"
            "          <triangle v1=\"0\" v2=\"1\" v3=\"2\"/>\n"
            "        </triangles>\n"
            "      </mesh>\n"
            "    </object>\n"
            "  </resources>\n"
            "</model>");
}

TEST(ObjectModel, SharesVerticesByRoundedValue) {
  // "<vertices>\n" is 11 characters. The body runs from just after it up to the closing triangles
  // tag, leaving out the fixed header and footer.
  auto body = [](const std::string& model) {
    auto from = model.find("<vertices>\n") + 11;
    return model.substr(from, model.find("        </triangles>") - from);
  };
  // Two triangles sharing an edge; x from binary floats near 1.1 and 11.1.
  const double lo = 1.100000023841858, hi = 11.100000381469727;
  // The x centre is about 6.1000002, so lo - centre is about -5.0000002 and rounds to -5.0. All z
  // values are 1, so the shift to a minimum of 0 writes 0.0. The second triangle reuses indices 1
  // and 2: corners are matched after rounding, so float noise cannot split a shared corner.
  EXPECT_EQ(
      body(build_object_model(1, {tri(lo, 0, 1, hi, 0, 1, lo, 4, 1), tri(hi, 0, 1, hi, 4, 1, lo, 4, 1)})),
      "          <vertex x=\"-5.0\" y=\"-2.0\" z=\"0.0\"/>\n"
      "          <vertex x=\"5.0\" y=\"-2.0\" z=\"0.0\"/>\n"
      "          <vertex x=\"-5.0\" y=\"2.0\" z=\"0.0\"/>\n"
      "          <vertex x=\"5.0\" y=\"2.0\" z=\"0.0\"/>\n"
      "        </vertices>\n"
      "        <triangles>\n"
      "          <triangle v1=\"0\" v2=\"1\" v3=\"2\"/>\n"
      "          <triangle v1=\"1\" v2=\"3\" v3=\"2\"/>\n");
  // Centred x of -0.00004 is written "-0.0"; the later +0.0 reuses it. A triangle whose
  // corners round to one point keeps three equal indices; z values 12.345678 and 0.03125.
  EXPECT_EQ(body(build_object_model(2, {tri(-0.00004, 0, 0, 0.00004, 0, 0, 0, 0, 0),
                                        tri(0, 0, 12.345678, 0, 0, 0.03125, 0.00001, 0, 0)})),
            "          <vertex x=\"-0.0\" y=\"0.0\" z=\"0.0\"/>\n"
            "          <vertex x=\"0.0\" y=\"0.0\" z=\"12.3457\"/>\n"
            "          <vertex x=\"0.0\" y=\"0.0\" z=\"0.0312\"/>\n"
            "        </vertices>\n"
            "        <triangles>\n"
            "          <triangle v1=\"0\" v2=\"0\" v3=\"0\"/>\n"
            "          <triangle v1=\"1\" v2=\"2\" v3=\"0\"/>\n");
}

TEST(ObjectModel, ManySharedVerticesStayConsistent) {
  // A grid large enough to make the vertex table grow: every corner must map back to its position.
  TriangleList mesh;
  // 120 x 120 cells of two triangles give 28800 triangles. The box is x, y 0..120, so centring
  // subtracts n / 2.0 = 60. The z range 0..6 already starts at 0, so z is unchanged.
  const int n = 120;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      mesh.push_back(tri(i, j, 0, i + 1, j, 0, i, j + 1, (i + j) % 7));
      mesh.push_back(tri(i + 1, j, 0, i + 1, j + 1, (i + j + 2) % 7, i, j + 1, (i + j) % 7));
    }
  const std::string model = build_object_model(3, mesh);
  std::vector<std::array<double, 3>> vertices;
  std::set<std::array<double, 3>> distinct;
  std::istringstream in(model);
  std::string line;
  std::size_t t = 0;
  // Vertex lines are collected in index order and must each be new. Triangle lines are matched to
  // the mesh in order t, and every index must resolve to that corner's centred position.
  while (std::getline(in, line)) {
    std::array<double, 3> v;
    unsigned idx[3];
    if (std::sscanf(line.c_str(), " <vertex x=\"%lf\" y=\"%lf\" z=\"%lf\"/>", &v[0], &v[1], &v[2]) == 3) {
      vertices.push_back(v);
      ASSERT_TRUE(distinct.insert(v).second) << "vertex written twice: " << line;
    } else if (std::sscanf(line.c_str(), " <triangle v1=\"%u\" v2=\"%u\" v3=\"%u\"/>", &idx[0], &idx[1],
                           &idx[2]) == 3) {
      ASSERT_LT(t, mesh.size());
      for (int k = 0; k < 3; ++k) {
        ASSERT_LT(idx[k], vertices.size());
        // Exact comparison holds because integers minus 60 are exact in doubles and are written
        // without loss.
        const std::array<double, 3> expected{mesh[t][k].x - n / 2.0, mesh[t][k].y - n / 2.0, mesh[t][k].z};
        ASSERT_EQ(vertices[idx[k]], expected) << "triangle " << t << " corner " << k;
      }
      ++t;
    }
  }
  // The writer must emit one triangle line per mesh triangle, none dropped or added.
  EXPECT_EQ(t, mesh.size());
}

// Rounding and number text against Python's round() and repr().
// Rounded coordinates are written without the general shortest-digits
// search; the text must still be exactly the shortest round-trip text, at every
// magnitude up to where the fast way stops (4e11), where neighbouring multiples
// of 10^-4 are closest in doubles.
TEST(ObjectModel, RoundedNumberTextIsTheShortestRoundTripText) {
  // A fixed seed makes the random values repeatable.
  std::mt19937_64 rng(7);
  // The hand-picked values sit on the signs of zero, the smallest step of 1e-4 and both sides of
  // the 4e11 limit. 1e-4 / 3 is the one value that is not rounded here.
  std::vector<double> values{0.0,
                             -0.0,
                             0.0001,
                             -0.0001,
                             0.5,
                             10.0,
                             1234.5,
                             399999999999.9999,
                             -399999999999.9999,
                             399999999999.9998,
                             4e11,
                             4e11 - 0.0001,
                             1e-4 / 3};
  // Sixteen magnitudes of 20000 values each (320000 in all) pass through round4, so they are the
  // multiples of 1e-4 the writer actually receives.
  for (int exponent = -4; exponent <= 11; ++exponent) {
    std::uniform_real_distribution<double> magnitude(-std::pow(10.0, exponent), std::pow(10.0, exponent));
    for (int i = 0; i < 20000; ++i) values.push_back(round4(magnitude(rng)));
  }
  int mismatches = 0;
  for (double v : values) {
    char buf[400];
    // to_chars with a format and no precision gives the shortest text that reads back to the same
    // double. ".0" is appended when there is no point, the form the writer uses.
    char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
    std::string expected(buf, end);
    if (expected.find('.') == std::string::npos) expected += ".0";
    if (std::fabs(v) < 1e-4 && v != 0.0) {  // written in exponent form, as before
      end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
      expected.assign(buf, end);
    }
    // Every mismatch is counted, but only the first ten are reported, to keep a failing run
    // readable.
    if (format_coordinate(v) != expected && ++mismatches <= 10)
      ADD_FAILURE() << expected << " written as " << format_coordinate(v);
  }
  EXPECT_EQ(mismatches, 0);
}

// format_coordinate(v) must equal Python's repr(v), and format_coordinate(round4(v)) must equal
// repr(round(v, 4)).
TEST(ObjectModel, RoundingAndNumberTextMatchPython) {
  const char* python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no /usr/bin/python3: rounding not checked against Python";

  std::mt19937_64 rng(20240501);
  // The fixed values include tie cases, a value near where exponent form starts, magnitudes from
  // 1e11 to 1.5e17, and centred single-precision values.
  std::vector<double> values{0.0,
                             -0.0,
                             5.0,
                             -5.000000178813934,
                             12.345678,
                             0.03125,
                             -0.00004,
                             0.00004,
                             2.5e-5,
                             5e-5,
                             -5e-5,
                             0.00015,
                             0.0001,
                             123456.789,
                             1e-5,
                             1e16,
                             1.5e17,
                             9999999999999998.0,
                             4e11 + 0.00005,
                             5e11 + 0.12345,
                             1e15 + 0.5,
                             6.100000202655792};
  std::uniform_real_distribution<double> wide(-300.0, 300.0), unit(-1.0, 1.0);
  std::uniform_int_distribution<long> ints(-2000000, 2000000);
  for (int i = 0; i < 1500; ++i) values.push_back(wide(rng));
  // An odd integer over 32 has a binary-exact fraction ending in 5 at the fifth decimal (1/32 =
  // 0.03125). Rounding to four decimals is then an exact tie, which tests half-to-even.
  for (int i = 0; i < 800; ++i) values.push_back(static_cast<double>(ints(rng) | 1) / 32.0);  // exact ties
  std::uniform_int_distribution<int> frac(0, 9999);
  // The text ends in 5 at the fifth decimal, but the nearest double lies just above or below that
  // tie. Correct rounding must follow the binary value, not the decimal text.
  for (int i = 0; i < 800; ++i) {  // decimal ties "d.dddd5", read to the nearest double
    char text[64];
    int len = std::snprintf(text, sizeof text, "%ld.%04d5", ints(rng) / 10, frac(rng));
    double v;
    std::from_chars(text, text + len, v);
    values.push_back(v);
  }
  // Values within ±3e-4 cover both sides of 1e-4, where the text switches to exponent form.
  for (int i = 0; i < 600; ++i) values.push_back(unit(rng) * 3e-4);
  for (int i = 0; i < 600; ++i) {  // centring of binary floats, as the model does it
    float a = static_cast<float>(wide(rng)), b = static_cast<float>(wide(rng)),
          c = static_cast<float>(wide(rng));
    values.push_back(static_cast<double>(c) - (static_cast<double>(a) + static_cast<double>(b)) / 2);
  }

  TempDir dir;
  std::string input;
  // Hex float text carries each double to Python bit for bit, through float.fromhex.
  for (double v : values) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::hex);
    input.append(buf, r.ptr) += '\n';
  }
  tessaloom::test::write_file(dir / "in.txt", input);
  tessaloom::test::write_file(dir / "check.py",
                              "import sys\n"
                              "for line in open(sys.argv[1]):\n"
                              "    x = float.fromhex(line)\n"
                              "    print(repr(x), repr(round(x, 4)))\n");
  std::string cmd = std::string(python) + " " + (dir / "check.py").string() + " " + (dir / "in.txt").string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
  // pclose returns the script's exit status; a nonzero value means Python failed before writing
  // all its lines.
  ASSERT_EQ(::pclose(pipe), 0);

  std::istringstream lines(output);
  std::size_t i = 0;
  int mismatches = 0;
  // Python prints one line of two tokens per value, in input order, so i pairs each line with its
  // value.
  for (std::string repr, rounded; lines >> repr >> rounded; ++i) {
    ASSERT_LT(i, values.size());
    if (format_coordinate(values[i]) != repr || format_coordinate(round4(values[i])) != rounded) {
      if (++mismatches <= 10)
        ADD_FAILURE() << "value " << repr << ": ours " << format_coordinate(values[i]) << " / "
                      << format_coordinate(round4(values[i])) << ", Python " << repr << " / " << rounded;
    }
  }
  // Python must give exactly one line per value; fewer would leave values unchecked.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(mismatches, 0);
}
