// The text of a 3MF model part that holds one mesh: the corners centred on X
// and Y, standing on Z = 0, rounded to 4 decimals and shared, written without
// the general number formatting that would cost more than reading the STL.
#include "core/geometry/model_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace tessaloom::core {

namespace {

// --- Rounding and number text ---------------------------------------------------

double round4_by_text(double value) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
  double out = value;
  std::from_chars(buf, r.ptr, out);
  return out;
}

// The text of the values round4 gives, which are nearly all the numbers a
// model holds, without the general shortest-digits search (the largest cost of
// a model's text): a value that is exactly the double nearest to n / 10^4 is
// written as n's digits with the point four places from the right, trailing
// zeros dropped. That decimal reads back as the value, and no shorter one does:
// below 4e11 neighbouring multiples of 10^-4 lie more than a double's spacing
// apart, and a decimal with digits past the fourth place is longer. So the
// text is the one std::to_chars gives, found faster. False where the value is
// not such a double.
char* put_four_decimals(char* p, double value) {
  if (!(std::fabs(value) < 4e11)) return nullptr;
  const long long n = std::llround(value * 10000.0);
  if (static_cast<double>(n) / 10000.0 != value) return nullptr;
  unsigned long long magnitude = static_cast<unsigned long long>(n < 0 ? -n : n);
  char digits[24];
  int count = 0;
  for (; magnitude != 0 || count < 5; magnitude /= 10)
    digits[count++] = static_cast<char>('0' + magnitude % 10);
  // digits[] holds the number backwards, at least five digits: four after the point.
  int low = 0;
  while (low < 3 && digits[low] == '0') ++low;  // keep one digit after the point
  if (std::signbit(value)) *p++ = '-';
  for (int i = count - 1; i >= 4; --i) *p++ = digits[i];
  *p++ = '.';
  for (int i = 3; i >= low; --i) *p++ = digits[i];
  return p;
}

// Longest text put_number writes: 17 significant digits with up to four
// zeros after the point (fixed form stops below 1e-4 and at 1e16), or the
// exponent form, a sign and ".0".
constexpr std::size_t NUMBER_MAX = 32;

// Writes the shortest round-trip text of `value` (see format_coordinate) at
// `p`; returns the end. At most NUMBER_MAX bytes.
char* put_number(char* p, double value) {
  if (char* end = put_four_decimals(p, value)) return end;
  char buf[400];
  char* end;
  double mag = std::fabs(value);
  if (!std::isfinite(value)) {
    std::string_view t = std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    return std::copy(t.begin(), t.end(), p);
  }
  if (mag >= 1e16 || (mag < 1e-4 && mag != 0.0)) {
    end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    return std::copy(buf, end, p);
  }
  end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  p = std::copy(buf, end, p);
  if (std::memchr(buf, '.', static_cast<std::size_t>(end - buf)) == nullptr) p = std::copy_n(".0", 2, p);
  return p;
}

constexpr std::size_t INT_MAX_CHARS = 20;

char* put_int(char* p, std::int64_t value) {
  return std::to_chars(p, p + INT_MAX_CHARS, value).ptr;
}

char* put(char* p, std::string_view text) {
  return std::copy(text.begin(), text.end(), p);
}

// --- Vertex sharing -----------------------------------------------------------------

// Open-addressing map from a rounded position to its vertex index. Positions
// compare as numbers, so -0.0 and 0.0 are one key.
class VertexIndex {
 public:
  // Works in the given vectors, whose capacity is kept from mesh to mesh.
  VertexIndex(std::size_t expected, std::vector<std::uint32_t>& slots, std::vector<Vertex>& vertices)
      : slots_(slots), vertices_(vertices) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, EMPTY);
    vertices_.clear();
    vertices_.reserve(expected);
  }

  std::uint32_t index_of(const Vertex& v) {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(v) & mask;
    for (;;) {
      std::uint32_t idx = slots_[s];
      if (idx == EMPTY) break;
      const Vertex& w = vertices_[idx];
      if (w.x == v.x && w.y == v.y && w.z == v.z) return idx;
      s = (s + 1) & mask;
    }
    auto idx = static_cast<std::uint32_t>(vertices_.size());
    vertices_.push_back(v);
    slots_[s] = idx;
    if (vertices_.size() * 2 > slots_.size()) grow();
    return idx;
  }

  const std::vector<Vertex>& vertices() const { return vertices_; }

 private:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;

  static std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d + 0.0); }  // -0.0 → 0.0
  static std::size_t hash(const Vertex& v) {
    std::uint64_t h = bits(v.x) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ bits(v.y)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31) ^ bits(v.z)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

  void grow() {
    std::vector<std::uint32_t> bigger(slots_.size() * 2, EMPTY);
    std::size_t mask = bigger.size() - 1;
    for (std::uint32_t idx = 0; idx < vertices_.size(); ++idx) {
      std::size_t s = hash(vertices_[idx]) & mask;
      while (bigger[s] != EMPTY) s = (s + 1) & mask;
      bigger[s] = idx;
    }
    slots_.swap(bigger);
  }

  std::vector<std::uint32_t>& slots_;
  std::vector<Vertex>& vertices_;
};

}  // namespace

double round4(double value) {
  // The scaled value p plus the product's exact residual err is the exact
  // value × 10000; only an exact tie of p needs err to decide. Below 2^52 the
  // half-way points are representable, so the comparison with 0.5 is exact.
  if (!(std::fabs(value) < 4e11)) return round4_by_text(value);
  double p = value * 10000.0;
  double err = std::fma(value, 10000.0, -p);
  double n = std::nearbyint(p);
  double diff = p - n;
  if (diff == 0.5 && err > 0) n += 1.0;
  if (diff == -0.5 && err < 0) n -= 1.0;
  if (n == 0.0) return std::copysign(0.0, value);
  return n / 10000.0;  // correctly rounded: the double nearest to n × 10^-4
}

std::string format_coordinate(double value) {
  char buf[NUMBER_MAX];
  return std::string(buf, put_number(buf, value));
}
std::string build_object_model(std::int64_t inner_id, const TriangleList& triangles) {
  MeshScratch scratch;
  build_object_model_into(inner_id, triangles, scratch);
  return std::string(scratch.text.view());
}

namespace {

constexpr std::string_view MODEL_HEAD =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<model xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\""
    " xmlns:p=\"http://schemas.microsoft.com/3dmanufacturing/production/2015/06\""
    " unit=\"millimeter\" xml:lang=\"en-US\">\n"
    "  <resources>\n"
    "    <object id=\"";

// The model text's opening, up to and with the object id, at the start of `out`.
void put_model_head(std::int64_t inner_id, TextBuffer& out) {
  out.clear();
  char* p = out.room(MODEL_HEAD.size() + INT_MAX_CHARS);
  p = put(p, MODEL_HEAD);
  p = put_int(p, inner_id);
  out.commit(p);
}

// The model text after the object id, appended to scratch.text: the mesh of
// `triangles` centred and rounded, its corners shared (left in
// scratch.vertices and scratch.faces), and `before_end` before "</model>".
void append_mesh_text(const TriangleList& triangles, MeshScratch& scratch, std::string_view before_end) {
  Bounds b = get_bbox(triangles);
  const double cx = (b[0] + b[1]) / 2;
  const double cy = (b[2] + b[3]) / 2;
  const double cz = b[4];

  VertexIndex index(triangles.size() / 2 + 8, scratch.index_slots, scratch.vertices);
  auto& faces = scratch.faces;
  faces.clear();
  faces.reserve(triangles.size());
  for (const Triangle& t : triangles) {
    std::array<std::uint32_t, 3> face;
    for (int k = 0; k < 3; ++k) {
      const Vertex& c = t[k];
      face[k] = index.index_of(Vertex{round4(c.x - cx), round4(c.y - cy), round4(c.z - cz)});
    }
    faces.push_back(face);
  }

  constexpr std::string_view MESH =
      "\" type=\"model\">\n"
      "      <mesh>\n"
      "        <vertices>\n";
  constexpr std::string_view VERTEX = "          <vertex x=\"", VY = "\" y=\"", VZ = "\" z=\"",
                             CLOSE = "\"/>\n";
  constexpr std::string_view TRIANGLES =
      "        </vertices>\n"
      "        <triangles>\n";
  constexpr std::string_view TRIANGLE = "          <triangle v1=\"", V2 = "\" v2=\"", V3 = "\" v3=\"";
  constexpr std::string_view TAIL =
      "        </triangles>\n"
      "      </mesh>\n"
      "    </object>\n"
      "  </resources>\n";
  constexpr std::size_t VERTEX_LINE_MAX =
      VERTEX.size() + VY.size() + VZ.size() + CLOSE.size() + 3 * NUMBER_MAX;
  constexpr std::size_t TRIANGLE_LINE_MAX =
      TRIANGLE.size() + V2.size() + V3.size() + CLOSE.size() + 3 * INT_MAX_CHARS;

  const auto& vertices = index.vertices();
  TextBuffer& out = scratch.text;
  char* p = out.room(MESH.size());
  p = put(p, MESH);
  out.commit(p);
  p = out.room(vertices.size() * VERTEX_LINE_MAX);
  for (const Vertex& v : vertices) {
    p = put(p, VERTEX);
    p = put_number(p, v.x);
    p = put(p, VY);
    p = put_number(p, v.y);
    p = put(p, VZ);
    p = put_number(p, v.z);
    p = put(p, CLOSE);
  }
  out.commit(p);
  p = out.room(TRIANGLES.size() + faces.size() * TRIANGLE_LINE_MAX);
  p = put(p, TRIANGLES);
  for (const auto& f : faces) {
    p = put(p, TRIANGLE);
    p = put_int(p, f[0]);
    p = put(p, V2);
    p = put_int(p, f[1]);
    p = put(p, V3);
    p = put_int(p, f[2]);
    p = put(p, CLOSE);
  }
  out.commit(p);
  p = out.room(TAIL.size() + before_end.size() + 8);
  p = put(p, TAIL);
  p = put(p, before_end);
  p = put(p, "</model>");
  out.commit(p);
}

}  // namespace

void build_object_model_into(std::int64_t inner_id, const TriangleList& triangles, MeshScratch& scratch,
                              std::string_view before_end) {
  put_model_head(inner_id, scratch.text);
  append_mesh_text(triangles, scratch, before_end);
}

void build_mesh_text_into(const TriangleList& triangles, MeshScratch& scratch, std::string_view before_end) {
  scratch.text.clear();
  append_mesh_text(triangles, scratch, before_end);
}

void put_object_model(std::int64_t inner_id, std::string_view mesh_text, TextBuffer& out) {
  put_model_head(inner_id, out);
  char* p = out.room(mesh_text.size());
  out.commit(put(p, mesh_text));
}

}  // namespace tessaloom::core
