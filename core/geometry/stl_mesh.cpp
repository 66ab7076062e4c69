#include "core/geometry/stl_mesh.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace tessaloom::core {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t HEADER_BYTES = 84;
constexpr std::size_t RECORD_BYTES = 50;

// A failure while reading; its text becomes the {cause} of the warning.
struct ReadFailure {
  std::string cause;
};

// The whole file in one read, into the scratch buffer (grown, never cleared:
// every byte used is read). Returns the number of bytes read.
std::size_t read_whole_file(const fs::path& path, MeshScratch& scratch) {
  std::error_code ec;
  auto expected = fs::file_size(path, ec);
  if (ec) throw ReadFailure{ec.message()};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ReadFailure{std::strerror(errno)};
  if (expected > scratch.file_capacity) {
    scratch.file.reset();
    scratch.file = std::make_unique_for_overwrite<char[]>(expected);
    scratch.file_capacity = expected;
  }
  auto got = in.rdbuf()->sgetn(scratch.file.get(), static_cast<std::streamsize>(expected));
  if (got < 0 || in.bad()) throw ReadFailure{"read failed"};
  return static_cast<std::size_t>(got);  // a file that shrank meanwhile is taken as it is now
}

std::uint32_t load_u32_le(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// A coordinate that a 3MF file can carry: finite and within the range of the
// 32-bit floats that 3MF readers hold coordinates in. A NaN would also make the
// bounds NaN and every vertex key unequal to itself.
bool usable(double v) {
  return std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

bool usable(const Triangle& t) {
  for (const Vertex& v : t) {
    if (!usable(v.x) || !usable(v.y) || !usable(v.z)) return false;
  }
  return true;
}

void parse_binary(const char* data, std::uint32_t count, StlReadResult& result) {
  TriangleList& out = result.triangles;
  out.clear();
  out.reserve(count);
  const char* rec = data + HEADER_BYTES;
  for (std::uint32_t i = 0; i < count; ++i, rec += RECORD_BYTES) {
    float f[9];
    std::memcpy(f, rec + 12, sizeof f);
    if constexpr (std::endian::native == std::endian::big) {
      for (float& v : f) v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(v)));
    }
    Triangle t{Vertex{f[0], f[1], f[2]}, Vertex{f[3], f[4], f[5]}, Vertex{f[6], f[7], f[8]}};
    if (usable(t)) {
      out.push_back(t);
    } else {
      ++result.dropped_facets;
    }
  }
}

// --- ASCII ------------------------------------------------------------------

// Decodes the code point at s[i] of well-formed UTF-8 and its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if (b < 0xF0) {
    len = 3;
    return ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  len = 4;
  return ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
}

// White space as Unicode defines it for text (Python's str.isspace()).
bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space code point at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return is_space(b) ? 1 : 0;
  std::size_t len;
  char32_t c = code_point_at(s, i, len);
  return is_space(c) ? len : 0;
}

// Length of the white-space code point that ends at s[end - 1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::size_t len;
  char32_t c = code_point_at(s, i, len);
  return is_space(c) ? end - i : 0;
}

std::string_view strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Power of ten of the leading non-zero digit of an unsigned decimal number.
long decimal_exponent(std::string_view t) {
  long exp = 0;
  std::size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view digits = t.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) exp = std::min(exp * 10 + (c - '0'), 100000L);
    if (negative) exp = -exp;
    t = t.substr(0, e);
  }
  std::size_t point = t.find('.');
  if (point == std::string_view::npos) point = t.size();
  std::size_t lead = t.find_first_not_of("0.");
  if (lead == std::string_view::npos) return -100000;  // zero
  return exp + (lead < point ? static_cast<long>(point - lead) - 1 : -static_cast<long>(lead - point));
}

// Decimal number: optional sign, digits with an optional point, optional exponent.
bool parse_number(std::string_view t, double& out) {
  std::size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t body = i;
  std::size_t digits = 0;
  while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != n) return false;
  // from_chars takes no leading '+'.
  std::size_t start = t[0] == '-' ? 0 : body;
  auto [ptr, ec] = std::from_chars(t.data() + start, t.data() + n, out);
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large has no usable value.
    if (decimal_exponent(t.substr(body)) >= 0) return false;
    out = t[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc() && ptr == t.data() + n;
}

// Adds one vertex to `pending`, and a triangle to the result once three are
// collected.
void add_vertex(const Vertex& v, Vertex pending[3], int& have, StlReadResult& result) {
  pending[have++] = v;
  if (have == 3) {
    Triangle t{pending[0], pending[1], pending[2]};
    if (usable(t)) {
      result.triangles.push_back(t);
    } else {
      ++result.dropped_facets;
    }
    have = 0;
  }
}

// The vertex of the three number fields; a field that is no number ends the reading.
void take_fields(const std::string_view fields[4], Vertex pending[3], int& have, StlReadResult& result) {
  double v[3];
  for (int k = 0; k < 3; ++k) {
    if (!parse_number(fields[k + 1], v[k])) {
      throw ReadFailure{"could not convert string to float: '" + std::string(fields[k + 1]) + "'"};
    }
  }
  add_vertex(Vertex{v[0], v[1], v[2]}, pending, have, result);
}

// Adds the vertex of one counting line to `pending`, and a triangle to `out`
// once three are collected.
void take_vertex_line(std::string_view line, Vertex pending[3], int& have, StlReadResult& result) {
  std::string_view fields[4];
  int count = 0;
  std::size_t i = 0;
  while (i < line.size() && count < 4) {
    while (i < line.size()) {
      std::size_t n = space_at(line, i);
      if (n == 0) break;
      i += n;
    }
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && space_at(line, i) == 0) {
      std::size_t len;
      code_point_at(line, i, len);
      i += len;
    }
    fields[count++] = line.substr(start, i - start);
  }
  if (count == 4) take_fields(fields, pending, have, result);
}

constexpr std::string_view VERTEX_KEYWORD = "vertex ";

// One line of the text as Python's str.splitlines() and str.split() see it:
// it ends at any of their line breaks and is stripped of Unicode white space;
// it counts when it begins with "vertex ". Gives where the next line begins.
std::size_t take_any_line(std::string_view text, std::size_t i, Vertex pending[3], int& have,
                          StlReadResult& result) {
  const std::size_t n = text.size();
  std::size_t start = i, end = n, next = n;
  for (std::size_t j = i; j < n; ++j) {
    auto c = static_cast<unsigned char>(text[j]);
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      end = j, next = j + 1;
      break;
    }
    if (c == '\r') {
      end = j, next = (j + 1 < n && text[j + 1] == '\n') ? j + 2 : j + 1;
      break;
    }
    if (c == 0xC2 && j + 1 < n && static_cast<unsigned char>(text[j + 1]) == 0x85) {  // U+0085
      end = j, next = j + 2;
      break;
    }
    if (c == 0xE2 && j + 2 < n && static_cast<unsigned char>(text[j + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[j + 2]) & 0xFE) == 0xA8) {  // U+2028, U+2029
      end = j, next = j + 3;
      break;
    }
  }
  std::string_view line = strip(text.substr(start, end - start));
  if (line.starts_with(VERTEX_KEYWORD)) take_vertex_line(line, pending, have, result);
  return next;
}

// What a byte is to the line reader: ASCII white space within a line, an
// ASCII line break, a byte of a multi-byte character, or anything else.
enum ByteKind : unsigned char { PLAIN, BLANK, BREAK, WIDE };

constexpr std::array<ByteKind, 256> BYTE_KINDS = [] {
  std::array<ByteKind, 256> kinds{};
  for (unsigned c : {0x09u, 0x1Fu, 0x20u}) kinds[c] = BLANK;
  for (unsigned c : {0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x1Cu, 0x1Du, 0x1Eu}) kinds[c] = BREAK;
  for (unsigned c = 0x80; c < 0x100; ++c) kinds[c] = WIDE;
  return kinds;
}();

ByteKind kind_of(char c) {
  return BYTE_KINDS[static_cast<unsigned char>(c)];
}

// True when no byte of `s` is above 0x7F: such text is valid UTF-8 as it is.
bool all_ascii(std::string_view s) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    any |= word;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ull) == 0;
}

// Where the line that holds text[i] ends: just past its break, or the end.
std::size_t past_line_break(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  for (; i < n; ++i) {
    const ByteKind k = kind_of(text[i]);
    if (k == BREAK) return i + 1;  // of "\r\n" the "\n" then ends an empty line
    if (k == WIDE) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) return i + 2;
      if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8)
        return i + 3;
    }
  }
  return n;
}

// One line read as take_any_line reads it, faster where its start is ASCII,
// as nearly every line of every file is: a multi-byte character before the
// fourth field of a vertex line sends the line to take_any_line; past that, it
// only matters where it breaks the line.
std::size_t take_line(std::string_view text, std::size_t line_start, Vertex pending[3], int& have,
                      StlReadResult& result) {
  const std::size_t n = text.size();
  const char* const s = text.data();
  std::size_t i = line_start;
  while (i < n && kind_of(s[i]) == BLANK) ++i;
  if (i < n && kind_of(s[i]) == WIDE) return take_any_line(text, line_start, pending, have, result);
  if (n - i >= VERTEX_KEYWORD.size() && s[i] == 'v' &&
      std::memcmp(s + i, VERTEX_KEYWORD.data(), VERTEX_KEYWORD.size()) == 0) {
    std::string_view fields[4];
    int count = 1;
    i += VERTEX_KEYWORD.size();
    while (count < 4) {
      while (i < n && kind_of(s[i]) == BLANK) ++i;
      if (i >= n || kind_of(s[i]) == BREAK) break;
      const std::size_t start = i;
      while (i < n && kind_of(s[i]) == PLAIN) ++i;
      if (i < n && kind_of(s[i]) == WIDE) return take_any_line(text, line_start, pending, have, result);
      fields[count++] = text.substr(start, i - start);
    }
    if (count == 4) take_fields(fields, pending, have, result);
  }
  return past_line_break(text, i);
}

// Reads the vertex lines of ASCII STL; `result` keeps the triangles completed
// if a ReadFailure is thrown. With `first_only` it stops at the first usable
// triangle.
void parse_ascii(std::string_view raw, StlReadResult& result, bool first_only = false) {
  std::string repaired;
  std::string_view text = raw;
  if (!all_ascii(raw) && !is_valid_utf8(raw)) {
    repaired = decode_utf8_lenient(raw);
    text = repaired;
  }
  Vertex pending[3];
  int have = 0;
  for (std::size_t i = 0; i < text.size();) {
    i = take_line(text, i, pending, have, result);
    if (first_only && !result.triangles.empty()) return;
  }
}

}  // namespace
char* TextBuffer::room(std::size_t more) {
  if (capacity_ - size_ < more) {
    const std::size_t capacity = std::max(2 * capacity_, size_ + more);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  return data_.get() + size_;
}

namespace {

// read_stl into `scratch`, with its warnings when `logged`; `result` gets
// the problem and the count of dropped facets, scratch.triangles the triangles.
void read_stl_logged(const std::string& stl_path, MeshScratch& scratch, StlReadResult& result, bool logged) {
  result.problem.clear();
  result.dropped_facets = 0;
  scratch.file_bytes = 0;
  // The triangles are parsed into the scratch list, keeping its capacity.
  result.triangles = std::move(scratch.triangles);
  result.triangles.clear();
  try {
    const std::size_t size = read_whole_file(path_from_utf8(stl_path), scratch);
    scratch.file_bytes = size;
    const char* data = scratch.file.get();
    if (size == 0) {
      result.problem = "file is empty";
    } else if (size < HEADER_BYTES) {
      result.problem = "file too short for an STL (" + std::to_string(size) + " bytes)";
    } else {
      // The size test alone decides: a binary file has no other reliable mark
      // (its header may well begin with "solid"), and no facet count is too
      // large as long as the file really holds that many records.
      const std::uint32_t count = load_u32_le(data + 80);
      if (size == HEADER_BYTES + RECORD_BYTES * std::size_t{count}) {
        parse_binary(data, count, result);
        if (count == 0) result.problem = "binary STL without facets";
      } else {
        parse_ascii(std::string_view(data, size), result);
        if (result.triangles.empty() && result.dropped_facets == 0) {
          result.problem =
              "no facets: the size does not fit a binary STL and the text holds no complete vertex triple";
        }
      }
    }
  } catch (const ReadFailure& failure) {
    if (logged) log::root()->warn("STL read error {}: {}", stl_path, failure.cause);
    result.problem = failure.cause;
  } catch (const std::exception& e) {
    if (logged) log::root()->warn("STL read error {}: {}", stl_path, e.what());
    result.problem = e.what();
  }
  if (result.dropped_facets > 0) {
    if (logged) {
      log::root()->warn("STL {}: {} facet(s) with a non-finite or out-of-range coordinate left out", stl_path,
                        result.dropped_facets);
    }
    if (result.triangles.empty() && result.problem.empty()) {
      result.problem = "every facet has a non-finite or out-of-range coordinate";
    }
  }
  scratch.triangles = std::move(result.triangles);
  scratch.dropped_facets = result.dropped_facets;
  result.triangles = TriangleList();
}

StlReadResult read_stl_logged(const std::string& stl_path, bool logged) {
  MeshScratch scratch;
  StlReadResult result;
  read_stl_logged(stl_path, scratch, result, logged);
  result.triangles = std::move(scratch.triangles);
  return result;
}

}  // namespace

StlReadResult read_stl(const std::string& stl_path) {
  return read_stl_logged(stl_path, true);
}

StlReadResult read_stl_quietly(const std::string& stl_path) {
  return read_stl_logged(stl_path, false);
}

TriangleList read_stl_triangles(const std::string& stl_path) {
  return read_stl(stl_path).triangles;
}

void read_stl_into(const std::string& stl_path, MeshScratch& scratch, std::string& problem, bool logged) {
  StlReadResult result;
  read_stl_logged(stl_path, scratch, result, logged);
  problem = scratch.triangles.empty() && result.problem.empty() ? "no triangles" : std::move(result.problem);
}

std::optional<std::string> stl_problem(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return ec.message();
  if (size == 0) return "file is empty";
  if (size < HEADER_BYTES) return "file too short for an STL (" + std::to_string(size) + " bytes)";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string(std::strerror(errno));
  auto read_into = [&](char* to, std::size_t n) {
    return in.rdbuf()->sgetn(to, static_cast<std::streamsize>(n)) == static_cast<std::streamsize>(n);
  };
  char header[HEADER_BYTES];
  if (!read_into(header, HEADER_BYTES)) return std::string("read failed");
  const std::uint32_t count = load_u32_le(header + 80);
  if (size == HEADER_BYTES + RECORD_BYTES * std::uintmax_t{count}) {
    if (count == 0) return "binary STL without facets";
    // The first usable facet settles it; a sound file has it at the start.
    constexpr std::uint32_t BLOCK = 4096;
    std::vector<char> block(RECORD_BYTES * BLOCK + HEADER_BYTES);
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t n = std::min(BLOCK, count - done);
      if (!read_into(block.data() + HEADER_BYTES, RECORD_BYTES * n)) return std::string("read failed");
      StlReadResult part;
      parse_binary(block.data(), n, part);
      if (!part.triangles.empty()) return std::nullopt;
      done += n;
    }
    return "every facet has a non-finite or out-of-range coordinate";
  }
  // Text: the first megabyte, up to its last line break, nearly always holds
  // the first facet; only a file whose first megabyte has none is read whole.
  constexpr std::size_t PREFIX = std::size_t{1} << 20;
  std::string text(static_cast<std::size_t>(std::min<std::uintmax_t>(size, PREFIX)), '\0');
  std::memcpy(text.data(), header, HEADER_BYTES);
  const auto got =
      in.rdbuf()->sgetn(text.data() + HEADER_BYTES, static_cast<std::streamsize>(text.size() - HEADER_BYTES));
  if (got < 0) return std::string("read failed");
  text.resize(HEADER_BYTES + static_cast<std::size_t>(got));
  StlReadResult result;
  try {
    if (text.size() < size) {
      const std::size_t cut = text.find_last_of("\n\r");
      parse_ascii(std::string_view(text).substr(0, cut == std::string::npos ? 0 : cut), result, true);
      if (result.triangles.empty()) {
        result = StlReadResult();
        text = read_file(path);
        parse_ascii(text, result, true);
      }
    } else {
      parse_ascii(text, result, true);
    }
  } catch (const ReadFailure& failure) {
    if (result.triangles.empty()) return failure.cause;
  } catch (const std::exception& e) {
    if (result.triangles.empty()) return std::string(e.what());
  }
  if (!result.triangles.empty()) return std::nullopt;
  if (result.dropped_facets > 0) return "every facet has a non-finite or out-of-range coordinate";
  return "no facets: the size does not fit a binary STL and the text holds no complete vertex triple";
}

Bounds get_bbox(const TriangleList& triangles) {
  if (triangles.empty()) return Bounds{};  // callers never ask; all zeros rather than a read past the end
  const Vertex& first = triangles.front()[0];
  Bounds b{first.x, first.x, first.y, first.y, first.z, first.z};
  for (const Triangle& t : triangles) {
    for (const Vertex& v : t) {
      b[0] = std::min(b[0], v.x);
      b[1] = std::max(b[1], v.x);
      b[2] = std::min(b[2], v.y);
      b[3] = std::max(b[3], v.y);
      b[4] = std::min(b[4], v.z);
      b[5] = std::max(b[5], v.z);
    }
  }
  return b;
}

}  // namespace tessaloom::core
