#include "core/publish.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/fsutil.h"
#include "core/library.h"
#include "core/remote_library.h"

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
  if (fs::equivalent(src, dest, ec)) return true;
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

}  // namespace

PublishResult publish_library(const fs::path& library_root, const fs::path& out,
                              const ProgressCallback& progress) {
  Library library = load_library(library_root);
  std::error_code ec;
  const fs::path lib_abs = fs::weakly_canonical(library_root, ec);
  if (ec) throw fs_error(ec, library_root);
  const fs::path out_abs = fs::weakly_canonical(fs::absolute(out), ec);
  if (ec) throw fs_error(ec, out);
  // Published files inside the library would be found by its next scan.
  if (inside_or_same(out_abs, lib_abs))
    throw Error("The parts server folder must not lie inside the library: " + path_to_utf8(out));

  PublishResult result;
  result.parts_dir = out_abs / "api" / "parts";
  result.nginx_config = out_abs / "nginx.conf.example";
  fs::create_directories(result.parts_dir, ec);
  if (ec) throw fs_error(ec, result.parts_dir);

  std::vector<std::string> keys;
  for (const auto& [key, files] : library.parts) keys.push_back(key);
  std::sort(keys.begin(), keys.end());

  std::set<std::string> published;
  const int total = static_cast<int>(keys.size());
  for (int i = 0; i < total; ++i) {
    const std::string& key = keys[static_cast<std::size_t>(i)];
    if (progress) progress(i, total, "Publishing " + key + "…");
    if (!servable_name(key)) continue;
    auto files = library.find(key, false);
    if (files.empty()) continue;
    // The file itself, never a symbolic link that would point out of the tree.
    fs::path src = fs::canonical(files.front().path, ec);
    if (ec) throw fs_error(ec, files.front().path);
    auto size = fs::file_size(src, ec);
    if (ec) throw fs_error(ec, src);
    if (size < RemoteLibrary::MIN_STL_BYTES) {
      result.too_small.push_back(files.front().part_num);
      continue;
    }
    const std::string name = key + ".stl";
    if (place(src, result.parts_dir / path_from_utf8(name)))
      ++result.linked;
    else
      ++result.copied;
    published.insert(name);
  }

  // What an earlier publication left for parts that are gone (or now too small).
  std::vector<fs::path> old_files;
  for (fs::directory_iterator it(result.parts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".stl" && !published.count(path_to_utf8(p.filename()))) old_files.push_back(p);
  }
  if (ec) throw fs_error(ec, result.parts_dir);
  for (const auto& p : old_files) {
    fs::remove(p, ec);
    if (ec) throw fs_error(ec, p);
    ++result.removed;
  }

  write_file_atomic(result.nginx_config, _nginx_config_example(out_abs));
  if (progress) progress(total, total, "Done");
  return result;
}

}  // namespace tessaloom::core
