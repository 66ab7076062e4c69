// STL reading and bounds.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "core/geometry/model_text.h"
#include "core/geometry/stl_mesh.h"
#include "stl_fixture.h"
#include "test_support.h"

using namespace tessaloom::core;
using tessaloom::test::binary_stl;
using tessaloom::test::LogCapture;
using tessaloom::test::StlFacet;
using tessaloom::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Every call writes the same part.stl, so cases replace each other's file; the log is cleared
// first so that the caller sees only this read's lines.
TriangleList read_bytes(const TempDir& dir, const std::string& bytes, LogCapture* log = nullptr) {
  auto path = dir / "part.stl";
  tessaloom::test::write_file(path, bytes);
  if (log) log->clear();
  return read_stl_triangles(path.string());
}

// A text STL: files under 84 bytes give no triangles, so every text starts with a long solid line.
std::string ascii(const std::string& body) {
  // "solid " plus 80 letters and a newline is 87 bytes, so even an empty body clears the 84-byte
  // minimum.
  return "solid " + std::string(80, 'n') + "\n" + body;
}

std::string padded(std::string text, std::size_t size) {
  // resize pads with spaces up to size, or cuts the text if it is longer.
  text.resize(size, ' ');
  return text;
}

Triangle tri(double x1, double y1, double z1, double x2, double y2, double z2, double x3, double y3,
             double z3) {
  return Triangle{Vertex{x1, y1, z1}, Vertex{x2, y2, z2}, Vertex{x3, y3, z3}};
}

}  // namespace

TEST(ReadStl, BinaryIsDecidedBySizeAlone) {
  TempDir dir;
  LogCapture log;
  const StlFacet a{1.1f, 2, 3, 4, 5, 6, 7, 8, -9.5f};
  const StlFacet b{0, 0, 0, 10, 0, 0, 0, 20, 5};
  // 1.1f widened to double is 1.100000023841858, so binary coordinates keep the float's exact
  // value rather than the decimal it was written from.
  const Triangle ta = tri(1.100000023841858, 2, 3, 4, 5, 6, 7, 8, -9.5);
  const Triangle tb = tri(0, 0, 0, 10, 0, 0, 0, 20, 5);
  struct Case {
    const char* what;
    std::string bytes;
    TriangleList expected;
  };
  // A file is binary only when its size is 84 + 50 × the header's count, whatever the header says:
  // two facets make 184 bytes, and a header starting with "solid" is still binary. One trailing
  // byte, or a count of 3 that asks for 234 bytes when 184 are there, breaks the match, so the
  // bytes are read as text and give no triangles. The 83-byte text is below the minimum, so its
  // vertex lines are not read.
  const Case cases[] = {
      {"83 bytes of vertex lines", padded("vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\n", 83), {}},
      {"84 bytes, count 0", binary_stl({}), {}},
      {"two facets", binary_stl({a, b}), {ta, tb}},
      {"header beginning with solid", binary_stl({b}, {}, "solid cube"), {tb}},
      {"one trailing byte", binary_stl({a, b}) + "\n", {}},
      {"count one too high", binary_stl({a, b}, 3), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_bytes(dir, c.bytes, &log), c.expected) << c.what;
    // None of these outcomes logs a warning.
    EXPECT_TRUE(log.lines().empty()) << c.what;
  }
}

TEST(ReadStl, AnyFacetCountThatTheSizeMatchesIsBinary) {
  TempDir dir;
  // Exactly 84 + 50 n bytes for n = 500001 (beyond the old limit of 500000),
  // with vertex lines in the header that a text reading would take.
  std::string bytes = binary_stl({}, 500001, "vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\n");
  // 84 + 50 × 500001 = 25000134 bytes, and the zero padding gives each facet all-zero coordinates.
  bytes.resize(84 + 50 * std::size_t{500001}, '\0');
  EXPECT_EQ(read_bytes(dir, bytes).size(), 500001u);
  // One byte more: read as text.
  bytes.push_back(' ');
  // At 25000135 bytes the size fits no binary file, so the text reading takes the three vertex
  // lines in the header and finds no vertex lines in the zeros.
  EXPECT_EQ(read_bytes(dir, bytes), (TriangleList{tri(1, 2, 3, 4, 5, 6, 7, 8, 9)}));
}

TEST(ReadStl, FacetsWithUnusableCoordinatesAreDroppedWithOneWarning) {
  TempDir dir;
  LogCapture log;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const StlFacet good{0, 0, 0, 10, 0, 0, 0, 20, 5};
  const StlFacet with_nan{nan, 0, 0, 1, 0, 0, 0, 1, 0};
  const StlFacet with_inf{0, 0, 0, 1, -inf, 0, 0, 1, 0};
  const std::string path = (dir / "part.stl").string();
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t triangles;
    std::size_t dropped;
  };
  // Each case drops at least one facet, and the log gets one summary warning carrying the count
  // rather than one per facet. problem is set only when no triangle is left. 1e39 fits a double
  // but not a float, so the first text triple is dropped and the second kept.
  const Case cases[] = {
      {"binary, one facet with a NaN corner", binary_stl({with_nan}), 0, 1},
      {"binary, NaN and infinity among good facets", binary_stl({with_nan, good, with_inf, good}), 2, 2},
      {"text, beyond the float range",
       ascii("vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 1e39\n"
             "vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\n"),
       1, 1},
  };
  for (const auto& c : cases) {
    tessaloom::test::write_file(dir / "part.stl", c.bytes);
    log.clear();
    const StlReadResult r = read_stl(path);
    EXPECT_EQ(r.triangles.size(), c.triangles) << c.what;
    EXPECT_EQ(r.dropped_facets, c.dropped) << c.what;
    EXPECT_EQ(r.problem.empty(), c.triangles > 0) << c.what;
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARNING root: STL " + path + ": " + std::to_string(c.dropped) +
                                       " facet(s) with a non-finite or out-of-range coordinate left out"})
        << c.what;
  }
}

TEST(ReadStl, NaNInTheFirstCornerLeavesAFiniteModel) {
  // A NaN corner used to make the bounds NaN, so that every vertex key was NaN
  // (unequal to every other): each look-up probed all earlier keys and the
  // model text carried "nan".
  TempDir dir;
  std::vector<StlFacet> facets{{std::numeric_limits<float>::quiet_NaN(), 0, 0, 1, 0, 0, 0, 1, 0}};
  // Each facet spans x from i to i + 1, so the 2000 kept facets cover x from 0 to 2000.
  for (int i = 0; i < 2000; ++i) {
    const auto x = static_cast<float>(i);
    facets.push_back({x, 0, 0, x + 1, 0, 0, x, 1, 1});
  }
  const TriangleList mesh = read_bytes(dir, binary_stl(facets));
  ASSERT_EQ(mesh.size(), 2000u);
  const std::string model = build_object_model(1, mesh);
  EXPECT_EQ(model.find("nan"), std::string::npos);
  EXPECT_EQ(model.find("inf"), std::string::npos);
  // The NaN facet is dropped, so the bounds are x 0..2000 and y 0..1. The corner (0, 0, 0) becomes
  // x -1000 and y -0.5 once x and y are centred, and z stays 0.0 with the lowest z at 0.
  EXPECT_NE(model.find("<vertex x=\"-1000.0\" y=\"-0.5\" z=\"0.0\"/>"), std::string::npos);
}

TEST(ReadStl, ProblemSaysWhyAFileGaveNoTriangles) {
  TempDir dir;
  const std::string path = (dir / "part.stl").string();
  struct Case {
    const char* what;
    std::string bytes;
    std::string problem;
  };
  // Each failure kind has its own text. "solid x\n" is 8 bytes, below the 84 that any STL needs.
  // Cutting the 134-byte one-facet binary to 120 bytes leaves a size that fits no binary file and
  // text with no vertex lines.
  const Case cases[] = {
      {"empty", "", "file is empty"},
      {"truncated below the header", "solid x\n", "file too short for an STL (8 bytes)"},
      {"binary without facets", binary_stl({}), "binary STL without facets"},
      {"truncated binary or junk", binary_stl({{0, 0, 0, 1, 0, 0, 0, 1, 0}}).substr(0, 120),
       "no facets: the size does not fit a binary STL and the text holds no complete vertex triple"},
      {"bad number", ascii("vertex 1 x 3\n"), "could not convert string to float: 'x'"},
  };
  for (const auto& c : cases) {
    tessaloom::test::write_file(dir / "part.stl", c.bytes);
    const StlReadResult r = read_stl(path);
    EXPECT_TRUE(r.triangles.empty()) << c.what;
    EXPECT_EQ(r.problem, c.problem) << c.what;
  }
  EXPECT_EQ(read_stl((dir / "gone.stl").string()).problem, "No such file or directory");
  // read_stl_triangles returns the same triangles as read_stl, which are none here.
  EXPECT_EQ(read_stl(path).triangles, read_stl_triangles(path));
}

TEST(ReadStl, AsciiCountsOnlyVertexLines) {
  TempDir dir;
  LogCapture log;
  struct Case {
    const char* what;
    std::string text;
    TriangleList expected;
  };
  // Accepted line breaks include CR, LF, CRLF, vertical tab, form feed, 0x1C to 0x1E, NEL and the
  // Unicode line and paragraph separators, and leading blanks are skipped. Vertex lines are
  // grouped three at a time whatever the facet or loop lines say, and a trailing line or two short
  // of a triple is dropped. Fields past the third are ignored. Lines with fewer than three
  // numbers, an upper-case keyword, a tab straight after the keyword or a longer keyword are
  // skipped.
  const Case cases[] = {
      {"every line break kind, indented lines",
       "solid s\r\n facet normal 0 0 1\r  outer loop\n   vertex 1 2 3\r\n\tvertex -4.5 +5e1 .25\x0b"
       "vertex 7. 8E-1 -9\xe2\x80\xa8 vertex 1 1 1\xc2\x85vertex 2 2 2\x0cvertex 3 3 3\x1cvertex 4 4 4\x1d"
       "vertex 5 5 5\x1evertex 6 6 6\xe2\x80\xa9\n  endloop\nendsolid",
       {tri(1, 2, 3, -4.5, 50, 0.25, 7, 0.8, -9), tri(1, 1, 1, 2, 2, 2, 3, 3, 3),
        tri(4, 4, 4, 5, 5, 5, 6, 6, 6)}},
      {"extra fields count, short lines, wrong keyword forms and leftovers do not",
       "vertex 1 2 3 4\nvertex 1 2\nVERTEX 9 9 9\nvertex\t9 9 9\nvertexes 9 9 9\n  vertex  5   6 7\n"
       "vertex 8 9 10 x\nvertex 0 0 0\n",
       {tri(1, 2, 3, 5, 6, 7, 8, 9, 10)}},
      {"grouping ignores facet lines",
       "facet\nouter loop\nvertex 1 1 1\nvertex 2 2 2\nendloop\nendfacet\nfacet\nvertex 3 3 3\nvertex 4 4 "
       "4\n",
       {tri(1, 1, 1, 2, 2, 2, 3, 3, 3)}},
      {"multi-byte characters past the fields, and line breaks among them",
       "vertex 1 2 3 \xc3\xa9\xe2\x80\xa8vertex 4 5 6 \xe2\x80\x83x\xc2\x85vertex 7 8 9\xc2\xa0\xe2\x80\xa9"
       "  vertex 9 9 9\n vertex 8 8 8\r\nvertex 7 7 7\n",
       {tri(1, 2, 3, 4, 5, 6, 7, 8, 9), tri(9, 9, 9, 8, 8, 8, 7, 7, 7)}},
      {"invalid UTF-8 outside the numbers",
       "solid \xff\xfe name\nvertex 1 2 3\n\xc3vertex 9 9 9\nvertex 4 5 6\n"
       "vertex 7 8 9\n",
       {tri(1, 2, 3, 4, 5, 6, 7, 8, 9)}},
  };
  for (const auto& c : cases) {
    // Skipped lines and invalid bytes outside the numbers do not log anything.
    EXPECT_EQ(read_bytes(dir, ascii(c.text), &log), c.expected) << c.what;
    EXPECT_TRUE(log.lines().empty()) << c.what;
  }
}

TEST(ReadStl, FailureLogsAndKeepsCompletedTriangles) {
  TempDir dir;
  LogCapture log;
  const std::string path = (dir / "part.stl").string();
  struct Case {
    const char* what;
    std::string text;
    std::size_t triangles;
    std::string cause;
  };
  // A bad number stops the read. Triangles completed before it stay, as one does from the four
  // good lines in the first case, while the partial triangle and every later line are lost. The
  // log quotes the field, with an invalid byte shown as U+FFFD. A no-break space or an ideographic
  // space separates fields, but "3,5" is one field that fails to convert.
  const Case cases[] = {
      {"fifth vertex line not a number",
       "solid\nvertex 1 1 1\nvertex 2 2 2\nvertex 3 3 3\nvertex 4 4 4\nvertex 1.0 abc 2.0\nvertex 6 6 6\n", 1,
       "could not convert string to float: 'abc'"},
      {"invalid byte inside a number", "vertex 1 2 3\xc3\nvertex 4 5 6\nvertex 7 8 9\n", 0,
       "could not convert string to float: '3\xef\xbf\xbd'"},
      {"no-break space is a separator, the comma is not",
       "vertex 1\xc2\xa0"
       "2\xe3\x80\x80"
       "3,5\n",
       0, "could not convert string to float: '3,5'"},
      {"overflowing exponent", "vertex 1 2 3\nvertex 1 2 3\nvertex 1 2 3\nvertex 1e400 0 0\n", 1,
       "could not convert string to float: '1e400'"},
      {"infinity is not a decimal number", "vertex inf 0 0\n", 0, "could not convert string to float: 'inf'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_bytes(dir, ascii(c.text), &log).size(), c.triangles) << c.what;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING root: STL read error " + path + ": " + c.cause})
        << c.what;
  }

  log.clear();
  const std::string missing = (dir / "gone.stl").string();
  // A missing file logs under the same read-error prefix, with the system's message as the cause.
  EXPECT_TRUE(read_stl_triangles(missing).empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING root: STL read error " + missing +
                                                  ": No such file or directory"});
}

TEST(ReadStl, TinyExponentReadsAsZero) {
  TempDir dir;
  // 1e400 fails to convert, but an exponent too small for a double reads as zero instead of
  // failing.
  EXPECT_EQ(read_bytes(dir, ascii("vertex 1e-400 -1e-400 0.0\nvertex 1 1 1\nvertex 2 2 2\n")),
            (TriangleList{tri(0, -0.0, 0, 1, 1, 1, 2, 2, 2)}));
}

// The model text's rounding starts from the coordinates as read, so a number
// must read as the C library's strtod reads it, to the last bit: long digit
// strings, halfway cases, subnormals, every number form the files use.
TEST(ReadStl, AsciiNumbersReadAsStrtodReadsThem) {
  std::vector<std::string> numbers{"0",
                                   "-0",
                                   "0.1",
                                   "38.3979",
                                   "-0.994522",
                                   "1.100000023841858",
                                   "9007199254740993",
                                   "2.2250738585072011e-308",
                                   "4.9406564584124654e-324",
                                   "3.4028234663852886e+38",
                                   "0.30000000000000001665334536937734810635447502136230468750",
                                   "123456789012345678901234567890e-25",
                                   "+.5e1",
                                   "7.E-3"};
  // A fixed seed gives the same numbers on every run.
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> coordinate(-500.0, 500.0);
  std::uniform_int_distribution<int> exponent(-340, 8), digits(1, 30), digit(0, 9);
  char buf[64];
  for (int i = 0; i < 3000; ++i) {
    const double v = coordinate(rng);
    // The four formats write the same value as a round-trip double, at float precision, in
    // exponent notation and in fixed notation.
    for (const char* format : {"%.17g", "%.9g", "%e", "%f"}) {
      std::snprintf(buf, sizeof buf, format, v);
      numbers.emplace_back(buf);
    }
    // Digit strings longer than a double holds, at any exponent.
    std::string text;
    for (int d = digits(rng); d > 0; --d) text += static_cast<char>('0' + digit(rng));
    // The dot goes before the last three digits, or at the front when there are three digits or
    // fewer: 12345 gives "12.345" and 42 gives ".42".
    text.insert(text.size() - std::min<std::size_t>(text.size(), 3), ".");
    // Exponents reach -340, so many of these numbers fall into the subnormal or underflow range.
    numbers.push_back((digit(rng) % 2 ? "-" : "") + text + "e" + std::to_string(exponent(rng)));
  }
  while (numbers.size() % 9 != 0) numbers.emplace_back("1");

  std::string body;
  for (std::size_t i = 0; i < numbers.size(); i += 3)
    body += "vertex " + numbers[i] + " " + numbers[i + 1] + "\t" + numbers[i + 2] + "\r\n";
  TempDir dir;
  const TriangleList mesh = read_bytes(dir, ascii(body));
  ASSERT_EQ(mesh.size(), numbers.size() / 9);
  int mismatches = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Number i is coordinate i % 3 of vertex (i / 3) % 3 of triangle i / 9; for example, i = 14 is
    // the z of the second vertex of triangle 1.
    const Vertex& v = mesh[i / 9][(i / 3) % 3];
    const double got = i % 3 == 0 ? v.x : i % 3 == 1 ? v.y : v.z;
    const double expected = std::strtod(numbers[i].c_str(), nullptr);
    // memcmp compares bits, so 0 and -0 differ, and only the first ten mismatches are reported.
    if (std::memcmp(&got, &expected, sizeof got) != 0 && ++mismatches <= 10)
      ADD_FAILURE() << numbers[i] << " read as " << got << ", strtod gives " << expected;
  }
  EXPECT_EQ(mismatches, 0);
}
