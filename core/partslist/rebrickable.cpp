/*
 * Fetches a set's parts, a set's name and the colour table from the Rebrickable API, following
 * each answer's "next" page, and keeps every answer in a JSON cache file in the cache folder.
 * Answers and cache files both go through parse_json, which limits nesting. Cache files are
 * written by dump_json in the layout Python's json module gives. read_cache treats a file it
 * cannot read or parse as absent, so that answer is fetched and written again. The field readers
 * turn loosely typed records into SetPart and ColorEntry values, using defaults for absent or null
 * fields.
 */
#include "core/partslist/rebrickable.h"
#include "core/partslist/rebrickable_internal.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/config.h"
#include "core/net/http.h"

namespace tessaloom::core {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The page where a key is found, as a user would type it: "rebrickable.com/api/".
std::string _key_page() {
  std::string page = config::REBRICKABLE_API_KEY_URL;
  // erase(0, scheme + 3) drops the scheme together with its "://"; a URL without a scheme comes
  // back as it stands.
  if (const auto scheme = page.find("://"); scheme != std::string::npos) page.erase(0, scheme + 3);
  return page;
}

// A float as Python's repr writes it: the shortest digits that read back the
// same; plain notation for exponents -4..15 (with ".0" when integral),
// otherwise "d.ddde+XX".
std::string python_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back to the same
  // double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, end);  // "-1.2345e+16"
  const auto epos = sci.find('e');
  const int exp = std::atoi(sci.c_str() + epos + 1);
  // Outside this range the scientific text is returned as to_chars wrote it.
  if (exp < -4 || exp >= 16) return sci;
  std::string sign = sci[0] == '-' ? "-" : "";
  std::string digits;
  // The mantissa's digits without sign or point: 1234.5 gives "1.2345e+03", exponent 3 and digits
  // "12345".
  for (char c : sci.substr(sign.size(), epos - sign.size()))
    if (c != '.') digits += c;
  std::string out;
  if (exp >= 0) {
    const auto int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      // 100.0 gives digits "1" and int_len 3, so it is padded to "100" and gets ".0".
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      // 1234.5 with int_len 4 splits into "1234" + "." + "5".
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // 0.00123 is "1.23e-03": exponent -3 puts two zeros after "0.", giving "0.00123".
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return sign + out;
}

std::string json_string(const std::string& s) {
  // ensure_ascii is false, so non-ASCII text is kept as is; invalid UTF-8 is replaced rather than
  // throwing.
  return Json(s).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Appends j to out, with each nested level indented two spaces more than its parent and empty
// containers written inline as {} or [].
void dump_into(const Json& j, std::string& out, size_t indent) {
  switch (j.type()) {
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        out += json_string(it.key());
        out += ": ";
        dump_into(it.value(), out, indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        dump_into(v, out, indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return;
    }
    // Floats go through python_float so that 1.0 stays "1.0"; integers, strings, booleans and null
    // use the library's own dump.
    case Json::value_t::number_float:
      out += python_float(j.get<double>());
      return;
    default:
      out += j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
      return;
  }
}

// Deepest nesting of arrays and objects accepted in an answer or a cache file.
// Real answers nest three levels; writing and printing JSON recurse per level,
// so an unbounded depth would end in a stack overflow.
constexpr int MAX_JSON_DEPTH = 64;

Json parse_json(const std::string& text) {
  try {
    // The callback sees each object or array start with its depth and throws at depth 64. Error is
    // not a Json::exception, so it passes the catch below unchanged.
    return Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= MAX_JSON_DEPTH) {
        throw Error(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
      }
      return true;
    });
  } catch (const Json::exception& e) {
    // Library parse errors become an Error carrying json_error_text's wording.
    throw Error(json_error_text(e));
  }
}

// A cache file's JSON, or nothing when it cannot be read: a damaged cache file
// is fetched again rather than failing every run until someone removes it.
std::optional<Json> read_cache(const fs::path& path) {
  std::error_code ec;
  // A failed existence check (ec set) counts as no cache file.
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    // Any Error while reading or parsing is logged, and the caller fetches again.
    return parse_json(read_file(path));
  } catch (const Error& e) {
    log::get("core.rebrickable")
        ->warn("Cache file {} is unreadable, fetching again: {}", path_to_utf8(path), e.what());
    return std::nullopt;
  }
}

void write_cache(const fs::path& path, const Json& value) {
  // Writes in dump_json's layout, the same text that read_cache parses back.
  write_file_atomic(path, rebrickable::detail::dump_json(value));
}

// A JSON number as an int, or an Error naming the field: casting a fraction or
// a number beyond int would be undefined or silently wrong.
int checked_int(const Json& v, const char* key) {
  // An unsigned value above INT_MAX falls through to the out-of-range error.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
      return static_cast<int>(n);
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 gives 3; 2.5 is "not a whole number"; 1e10 is whole but out of range. NaN fails d ==
    // trunc(d) and counts as not whole, while infinity is whole and so out of range.
    if (d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max() && d == std::trunc(d))
      return static_cast<int>(d);
    if (d != std::trunc(d))
      throw Error(fmt::format("Rebrickable record: \"{}\" is not a whole number: {}", key, v.dump()));
  } else {
    throw Error(fmt::format("Rebrickable record: \"{}\" is not a number: {}", key, v.dump()));
  }
  throw Error(fmt::format("Rebrickable record: \"{}\" is out of range: {}", key, v.dump()));
}

// Field readers for the set-part records: absent or null gives the default.
const Json* member(const Json& obj, const char* key) {
  // A record or sub-record that is not an object yields nullptr, so every reader returns its
  // fallback.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  if (v->is_string()) return v->get<std::string>();
  // A non-string value gives its JSON text: the number 3001 becomes "3001".
  return v->dump();
}

int int_or(const Json& obj, const char* key, int fallback) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  // true and false count as 1 and 0.
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return checked_int(*v, key);
}

bool bool_or(const Json& obj, const char* key, bool fallback) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  // Truthiness rules: zero, the empty string and empty arrays or objects are false.
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get<std::string>().empty();
  return !v->empty();
}

const Json& object_or_empty(const Json& record, const char* key) {
  // A static object, so the returned reference stays valid after the call; a missing or non-object
  // "part" or "color" then gives every field its default.
  static const Json empty = Json::object();
  const Json* v = member(record, key);
  return v && v->is_object() ? *v : empty;
}

}  // namespace

namespace rebrickable {

fs::path default_cache_dir() {
  return state::json_cache();
}

std::string configured_base_url() {
  std::string base = config::REBRICKABLE_API_BASE;
  if (const char* env = std::getenv("TESSALOOM_REBRICKABLE_API"); env && *env) base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string detail::dump_json(const Json& value) {
  std::string out;
  dump_into(value, out, 0);
  return out;
}

std::string detail::cache_name(std::string_view set_num) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  static constexpr std::string_view SPECIAL = "/\\:*?\"<>|%";
  std::string out;
  for (unsigned char c : set_num) {
    // Control characters, DEL, the specials and "%" itself become uppercase %XX: "10/2" gives
    // "10%2F2", and a literal "%2F" gives "%252F", so two distinct set numbers never share a name.
    // Bytes of 0x80 and above pass unchanged.
    if (c < 0x20 || c == 0x7F || SPECIAL.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace rebrickable

RebrickableClient::RebrickableClient(std::string key, rebrickable::Settings settings)
    : api_key(std::move(key)),
      cache_dir_(settings.cache_dir ? *settings.cache_dir : rebrickable::default_cache_dir()),
      base_url_(settings.base_url ? *settings.base_url : rebrickable::configured_base_url()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  std::error_code ec;
  fs::create_directories(cache_dir_, ec);
  // The folder is created up front, so the later cache writes have a folder to write into.
  if (ec) throw fs_error(ec, cache_dir_);
  http::Options options;
  options.ca_file = settings.ca_file ? *settings.ca_file : http::default_ca_bundle();
  // One timeout serves both for connecting and for each wait for data.
  options.connect_timeout = settings.timeout;
  options.idle_timeout = settings.timeout;
  options.stop = settings.stop;
  client_ = std::make_unique<http::Client>(std::move(options));
}

RebrickableClient::~RebrickableClient() = default;

Json RebrickableClient::_get(const std::string& url) {
  // The key goes into a header line: a line break in it would add headers of its own.
  for (unsigned char c : api_key)
    if (c < 0x20 || c == 0x7F) throw Error("The Rebrickable API key contains a control character.");
  http::Response res;
  try {
    res = client_->get(url, {"Authorization: key " + api_key});
  } catch (const http::HttpError& e) {
    // Only HTTP status failures carry a status and reason; no_connection gets its own prefix, and
    // every other kind keeps the http layer's text.
    if (e.kind() == http::FailureKind::status) {
      std::string message = fmt::format("Rebrickable API error {}: {}", e.status(), e.reason());
      // Rebrickable answers 401 to a missing, mistyped or revoked key.
      if (e.status() == 401) message += " — check your API key (" + _key_page() + ")";
      throw Error(message);
    }
    if (e.kind() == http::FailureKind::no_connection) throw Error(std::string("No connection: ") + e.what());
    throw Error(e.what());
  }
  // Parsed with the nesting limit; a body that is not JSON throws Error.
  return parse_json(res.body);
}

Json RebrickableClient::fetch_pages(std::string url) {
  Json records = Json::array();
  std::set<std::string> seen;
  while (!url.empty()) {
    // A server whose "next" comes back to a page already read would keep us here for ever.
    if (!seen.insert(url).second) throw Error("Rebrickable paging returned to a page already read: " + url);
    Json page = _get(url);
    url.clear();
    // An answer that is not an object ends paging with the records gathered so far.
    if (!page.is_object()) break;
    if (auto it = page.find("results"); it != page.end() && it->is_array())
      for (auto& r : *it) records.push_back(std::move(r));
    // A "next" that is null or absent leaves url empty, which ends the loop.
    if (auto it = page.find("next"); it != page.end() && it->is_string()) url = it->get<std::string>();
  }
  return records;
}

Json RebrickableClient::_fetch_all_pages(const std::string& set_num) {
  // The set number is encoded as a single path segment, so a "/" inside it cannot change the path.
  return fetch_pages(base_url_ + "/sets/" + http::encode_path_segment(set_num) + "/parts/?page_size=1000");
}

SetPart RebrickableClient::_parse_part(const Json& record) {
  const Json& part = object_or_empty(record, "part");
  const Json& color = object_or_empty(record, "color");
  SetPart p;
  // Defaults: empty part number and name, colour "Unknown" with id -1, quantity 1, not a spare.
  p.part_num = text_or(part, "part_num", "");
  p.color_name = text_or(color, "name", "Unknown");
  p.color_id = int_or(color, "id", -1);
  p.quantity = int_or(record, "quantity", 1);
  p.is_spare = bool_or(record, "is_spare", false);
  p.part_name = text_or(part, "name", "");
  return p;
}

std::vector<SetPart> RebrickableClient::get_set_parts(const std::string& set_num, bool include_spares,
                                                      bool force_refresh) {
  const fs::path path = cache_dir_ / path_from_utf8(rebrickable::detail::cache_name(set_num) + ".json");
  Json records;
  std::optional<Json> cached;
  // force_refresh only skips reading; the fresh answer still replaces the cache file.
  if (!force_refresh) cached = read_cache(path);
  if (cached) {
    records = std::move(*cached);
    // Valid JSON of the wrong shape throws instead of being fetched again, unlike an unreadable
    // file.
    if (!records.is_array())
      throw Error("The cache file '" + path_to_utf8(path) + "' does not hold a parts list.");
  } else {
    records = _fetch_all_pages(set_num);
    // The raw records are cached before spares are filtered, so one cache file serves both
    // include_spares choices.
    write_cache(path, records);
  }
  std::vector<SetPart> parts;
  parts.reserve(records.size());
  for (const auto& r : records) {
    SetPart p = _parse_part(r);
    if (include_spares || !p.is_spare) parts.push_back(std::move(p));
  }
  return parts;
}

ColorTable RebrickableClient::get_colors(bool force_refresh) {
  const fs::path path = cache_dir_ / "colors.json";
  ColorTable table;
  std::optional<Json> cached;
  if (!force_refresh) cached = read_cache(path);
  if (cached) {
    const Json& data = *cached;
    if (!data.is_object())
      throw Error("The cache file '" + path_to_utf8(path) + "' does not hold a colour table.");
    for (auto it = data.begin(); it != data.end(); ++it) {
      const std::string& key = it.key();
      int id = 0;
      // from_chars accepts only an optional "-" and digits filling the whole key; "+5" or " 5" is
      // rejected.
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (ec != std::errc() || end != key.data() + key.size())
        throw Error("The cache file '" + path_to_utf8(path) +
                    "' holds a colour id that is not a number: " + key);
      table.insert_or_assign(id, ColorEntry{text_or(it.value(), "name", ""), text_or(it.value(), "hex", "")});
    }
    return table;
  }
  Json records = fetch_pages(base_url_ + "/colors/?page_size=300");
  for (const auto& r : records) {
    for (const char* key : {"id", "name", "rgb"}) {
      // member treats null as absent, so a null id, name or rgb fails here too.
      if (!member(r, key))
        throw Error(fmt::format("Rebrickable colour record without \"{}\": {}", key, r.dump()));
    }
    const Json& id = r["id"];
    // The API check is stricter than checked_int alone: a float such as 5.0 is refused here.
    if (!id.is_number_integer()) throw Error("Rebrickable colour record with a non-integer id: " + r.dump());
    // A later record with the same id overwrites the earlier one.
    table.insert_or_assign(checked_int(id, "id"), ColorEntry{text_or(r, "name", ""), text_or(r, "rgb", "")});
  }
  Json data = Json::object();
  for (const auto& [id, entry] : table) {
    Json e = Json::object();
    e["name"] = entry.name;
    e["hex"] = entry.hex;
    // The cache holds ids as decimal keys, with rgb stored under "hex", which is the shape the
    // cached branch above reads back.
    data[std::to_string(id)] = std::move(e);
  }
  write_cache(path, data);
  return table;
}

std::string RebrickableClient::get_set_name(const std::string& set_num) {
  const fs::path path = cache_dir_ / path_from_utf8(rebrickable::detail::cache_name(set_num) + "_info.json");
  Json record;
  // There is no refresh flag: once a readable cache file exists, it answers every later call.
  if (std::optional<Json> cached = read_cache(path)) {
    record = std::move(*cached);
  } else {
    record = _get(base_url_ + "/sets/" + http::encode_path_segment(set_num) + "/");
    write_cache(path, record);
  }
  // The set's name, or empty text when the record has no name or is not an object.
  return text_or(record, "name", "");
}

}  // namespace tessaloom::core
