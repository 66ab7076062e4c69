#include "core/sources/publish.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/geometry/stl_mesh.h"
#include "core/sources/library.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

bool inside_or_same(const fs::path& inner, const fs::path& outer) {
  fs::path rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

// The file name that the client asks for. Library keys are lower-cased part
// numbers made of ASCII letters and digits, which percent-encoding leaves as
// they are, so the web server finds exactly this name.
bool servable_name(const std::string& key) {
  return !key.empty() && std::all_of(key.begin(), key.end(),
                                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Puts `src` at `dest` in one step: a hard link (or a copy) under a temporary
// name beside `dest`, renamed over it. Returns true for a hard link.
bool place(const fs::path& src, const fs::path& dest) {
  std::error_code ec;
  // Already this file; a symbolic link to it is still replaced.
  if (fs::is_regular_file(fs::symlink_status(dest, ec)) && fs::equivalent(src, dest, ec)) return true;
  fs::path tmp = make_temp_beside(dest);
  fs::remove(tmp, ec);
  bool linked = true;
  fs::create_hard_link(src, tmp, ec);
  if (ec) {
    linked = false;
    ec.clear();
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw fs_error(ec, dest);
    }
  }
  fs::rename(tmp, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs_error(ec, dest);
  }
  return linked;
}

// The record of what this command put into OUT/api/parts, so that a later run
// removes its own files and nothing else.
const char* const MANIFEST = ".tessaloom-published";

// Only the names this command writes: anything else in a manifest (a path, a
// "..") is not ours to delete.
bool published_name(const std::string& name) {
  constexpr std::string_view ext = ".stl";
  return name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0 &&
         servable_name(name.substr(0, name.size() - ext.size()));
}

// The names an earlier run published; none when the manifest is missing or
// cannot be read, so that nothing is removed on a guess.
std::set<std::string> read_manifest(const fs::path& manifest) {
  std::set<std::string> names;
  std::string text;
  try {
    text = read_file(manifest);
  } catch (const Error&) {
    return names;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (published_name(line)) names.insert(line);
  }
  return names;
}

void write_manifest(const fs::path& manifest, const std::set<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  write_file_atomic(manifest, text);
}

// A line break in OUT would end the comment of nginx.conf.example and turn the
// rest of the name into directives.
bool has_control_char(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// The text with control characters (and backslash) written as escapes.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02X", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

void refuse_control_chars(const fs::path& out) {
  const std::string text = path_to_utf8(out);
  if (has_control_char(text))
    throw Error("The parts server folder name must not hold control characters: " + escaped(text));
}

// A library file as the user knows it: relative to the library folder (the
// scan names files as that folder's written form, "/", the rest).
std::string library_relative(const LibraryPart& part, const fs::path& root) {
  fs::path base;
  for (const auto& c : root) {
    if (c.empty() || c == ".") continue;
    base /= c;
  }
  std::string prefix = base.empty() ? std::string(".") : base.native();
  if (prefix.back() != '/') prefix += '/';
  const std::string& full = part.path.native();
  if (full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0)
    return full.substr(prefix.size());
  return part.filename;
}

// Why `file` may not be served, or nothing. Only a regular file inside the
// library (after links are resolved) that reads as an STL is served, so a
// link in the library cannot put /etc/passwd on the web; `resolved` receives
// the file itself.
std::optional<std::string> refusal(const fs::path& file, const fs::path& library, fs::path& resolved) {
  std::error_code ec;
  resolved = fs::canonical(file, ec);
  if (ec) return "cannot be resolved: " + ec.message();
  if (!inside_or_same(resolved, library)) return "links outside the library: " + path_to_utf8(resolved);
  if (!fs::is_regular_file(fs::status(resolved, ec))) return "not a regular file: " + path_to_utf8(resolved);
  if (auto problem = stl_problem(resolved)) return "not an STL: " + *problem;
  return std::nullopt;
}

// A path as an nginx string: in double quotes, with quote and backslash escaped.
std::string nginx_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The nginx server block for a tree published at `out` (an absolute path).
std::string _nginx_config_example(const fs::path& out) {
  return R"(# A parts server for Tessaloom: serves the tree that
#   tessaloom-cli --publish-library LIBRARY --to )" +
         path_to_utf8(out) + R"(
# made, as GET /api/parts/{part}.stl over HTTPS.
#
# 1. Copy this file to /etc/nginx/conf.d/tessaloom-parts.conf (it is a server
#    block of nginx's http section).
# 2. Set server_name and the certificate and key of that name. The machines
#    that use the server must trust the certificate's CA: a public CA, or your
#    own CA handed to Tessaloom with TESSALOOM_CA_BUNDLE=/path/to/ca.pem.
# 3. Let nginx's user read the tree, then: nginx -t && systemctl reload nginx
# 4. On each machine: TESSALOOM_PARTS_SERVER=https://parts.example.lan
server {
    listen 443 ssl http2;
    listen [::]:443 ssl http2;
    server_name parts.example.lan;

    ssl_certificate     /etc/ssl/certs/parts.example.lan.pem;
    ssl_certificate_key /etc/ssl/private/parts.example.lan.key;

    root )" +
         nginx_quoted(path_to_utf8(out)) +
         R"(;

    # Only the parts, only GET (and HEAD).
    location /api/parts/ {
        limit_except GET { deny all; }
        types { }
        default_type model/stl;
        try_files $uri =404;
    }
    location / {
        return 404;
    }

    error_page 404 = @not_found;
    location @not_found {
        default_type application/json;
        return 404 '{"error": "not found"}\n';
    }
}
)";
}

// The library and the parts server folder, resolved. The folder must not lie
// inside the library.
struct Folders {
  fs::path library, out;
};

Folders resolved_folders(const fs::path& library_root, const fs::path& out) {
  std::error_code ec;
  Folders folders;
  folders.library = fs::canonical(library_root, ec);
  if (ec) throw fs_error(ec, library_root);
  folders.out = fs::weakly_canonical(fs::absolute(out), ec);
  if (ec) throw fs_error(ec, out);
  // The comment and root of nginx.conf.example show the resolved path.
  refuse_control_chars(folders.out);
  // Published files inside the library would be found by its next scan.
  if (inside_or_same(folders.out, folders.library))
    throw Error("The parts server folder must not lie inside the library: " + path_to_utf8(out));
  return folders;
}

// Each part's first acceptable file, in the order a lookup prefers them, as
// (published name, file); the files refused go to `result.left_out`.
std::vector<std::pair<std::string, fs::path>> publish_plan(Library& library, const fs::path& library_root,
                                                           const fs::path& lib_abs,
                                                           const ProgressCallback& progress,
                                                           PublishResult& result) {
  std::vector<std::string> keys;
  for (const auto& [key, files] : library.parts) keys.push_back(key);
  std::sort(keys.begin(), keys.end());

  std::vector<std::pair<std::string, fs::path>> plan;
  const int total = static_cast<int>(keys.size());
  for (int i = 0; i < total; ++i) {
    const std::string& key = keys[static_cast<std::size_t>(i)];
    if (progress) progress(i, total, "Checking " + key + "…");
    if (!servable_name(key)) continue;
    for (const LibraryPart& file : library.find(key, false)) {
      fs::path src;
      if (auto why = refusal(file.path, lib_abs, src)) {
        result.left_out.push_back({file.part_num, library_relative(file, library_root), std::move(*why)});
        continue;
      }
      plan.emplace_back(key + ".stl", std::move(src));
      break;
    }
  }
  return plan;
}

// Removes the files of an earlier run for parts that are gone (or now
// refused); any file that this command did not make stays. Gives the files
// removed.
std::size_t remove_unpublished(const fs::path& parts_dir, const std::set<std::string>& earlier,
                               const std::set<std::string>& published) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& name : earlier) {
    if (published.count(name)) continue;
    const fs::path p = parts_dir / path_from_utf8(name);
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    fs::remove(p, ec);
    if (ec) throw fs_error(ec, p);
    ++removed;
  }
  return removed;
}

}  // namespace

PublishResult publish_library(const fs::path& library_root, const fs::path& out,
                              const ProgressCallback& progress) {
  refuse_control_chars(out);
  Library library = load_library(library_root);
  const Folders folders = resolved_folders(library_root, out);

  PublishResult result;
  result.parts_dir = folders.out / "api" / "parts";
  result.nginx_config = folders.out / "nginx.conf.example";
  const fs::path manifest = folders.out / MANIFEST;
  const auto plan = publish_plan(library, library_root, folders.library, progress, result);

  const std::set<std::string> earlier = read_manifest(manifest);
  std::set<std::string> published;
  for (const auto& [name, src] : plan) published.insert(name);

  std::error_code ec;
  fs::create_directories(result.parts_dir, ec);
  if (ec) throw fs_error(ec, result.parts_dir);
  // Listed before they are laid: a run that stops half-way still leaves
  // every file it made on record for the next run.
  std::set<std::string> on_record = earlier;
  on_record.insert(published.begin(), published.end());
  if (on_record != earlier) write_manifest(manifest, on_record);

  const int count = static_cast<int>(plan.size());
  for (int i = 0; i < count; ++i) {
    const auto& [name, src] = plan[static_cast<std::size_t>(i)];
    if (progress) progress(i, count, "Publishing " + name + "…");
    if (place(src, result.parts_dir / path_from_utf8(name)))
      ++result.linked;
    else
      ++result.copied;
  }
  result.removed += remove_unpublished(result.parts_dir, earlier, published);

  write_file_atomic(result.nginx_config, _nginx_config_example(folders.out));
  write_manifest(manifest, published);
  if (progress) progress(count, count, "Done");
  return result;
}

}  // namespace tessaloom::core
