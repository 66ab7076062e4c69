/*
 * UTF-8 decoding, case mapping and small string helpers. One private scanner, sequence_at, checks
 * a single sequence against the well-formed UTF-8 ranges. The validity test, the strict decoder
 * and the lenient decoder all use it, so they agree on what counts as malformed. The category test
 * and Unicode lower case come from utf8proc. to_lower_unicode decodes strictly first and falls
 * back to ASCII lower case when that fails.
 */
#include "core/base/text.h"

#include <utf8proc.h>

namespace tessaloom::core {

// Letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No) are accepted; marks, punctuation, symbols,
// separators and unassigned code points are not.
bool is_unicode_letter_or_number(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

namespace {

// Length of the well-formed sequence at s[i], or 0 with `bad` set to the
// number of bytes of the maximal subpart that must become one U+FFFD.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // A lead byte that starts no sequence is a maximal subpart of one byte.
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    // These narrowed ranges for the first continuation byte keep out overlong forms (E0, F0),
    // UTF-16 surrogates (ED) and code points above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of the input is malformed, with `bad` covering what was there.
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    cp = (cp << 6) | (d & 0x3F);
    // After each accepted continuation, `bad` counts the bytes matched so far. For E2 82 41, 82
    // passes and sets bad to 2, then 41 fails, so one U+FFFD covers E2 82 and 41 is read next as
    // 'A'.
    bad = k + 1;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_at(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::u32string> decode_utf8_strict(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  char32_t cp;
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_at(s, i, cp, bad);
    if (n == 0) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string decode_utf8_lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_at(s, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      // Well-formed sequences are copied as their original bytes, not re-encoded.
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower_unicode(std::string_view s) {
  auto cps = decode_utf8_strict(s);
  // Any malformed byte sends the whole string to ASCII lowering, so its non-ASCII bytes stay as
  // they are.
  if (!cps) return to_lower_ascii(s);
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : *cps)
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(ws);
  // Input made only of white space, or empty, gives an empty view.
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string format_count(std::uintmax_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits from it to the end. For
    // 1234567 (7 digits), commas go before index 1 and index 4: "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The pieces are views into `s` and live only as long as its bytes. Empty pieces are kept: "a,,b"
// gives "a", "", "b", and an empty `s` gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace tessaloom::core
