/*
 * Serves set records, set-part lists and colour lists from in-memory JSON over an HttpsServer, at
 * API v3 paths. Each route first checks the Authorization header and answers 401 on a mismatch.
 * Data goes in through add_set and set_colors before start(); the handlers then read the maps from
 * the server thread without locking. The list routes page their arrays through serve_list, whose
 * next links point back at the same server.
 */
#include "fake_rebrickable.h"

namespace tessaloom::test {

using Json = nlohmann::ordered_json;

namespace {

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Falls back when the parameter is absent or stoi throws. stoi reads leading digits, so "3x" gives
// 3 while "abc" gives the fallback.
int int_param(const httplib::Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::stoi(req.get_param_value(name));
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

FakeRebrickable::FakeRebrickable(std::string api_key) : api_key_(std::move(api_key)) {
  // Registered before the set route because "/sets/(.+)/" would also match ".../parts/", with (.+)
  // spanning the slash; httplib tries handlers in the order they were registered.
  server_.get("/api/v3/lego/sets/(.+)/parts/", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    auto it = parts_.find(req.matches[1].str());
    if (it == parts_.end()) return send_json(res, 404, {{"detail", "Not found."}});
    serve_list(req, res, it->second, 100);
  });
  server_.get("/api/v3/lego/sets/(.+)/", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    auto it = sets_.find(req.matches[1].str());
    if (it == sets_.end()) return send_json(res, 404, {{"detail", "Not found."}});
    send_json(res, 200, it->second);
  });
  server_.get("/api/v3/lego/colors/", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    serve_list(req, res, colors_, 100);
  });
}

void FakeRebrickable::add_set(const std::string& set_num, Json record, Json parts) {
  sets_[set_num] = std::move(record);
  parts_[set_num] = std::move(parts);
}

void FakeRebrickable::set_colors(Json colors) {
  colors_ = std::move(colors);
}

void FakeRebrickable::start() {
  server_.start();
}

std::string FakeRebrickable::base_url() const {
  return server_.url("/api/v3/lego");
}

bool FakeRebrickable::authorised(const httplib::Request& req, httplib::Response& res) const {
  // Only the exact header "key <api_key>" passes.
  if (req.get_header_value("Authorization") == "key " + api_key_) return true;
  send_json(res, 401, {{"detail", "Invalid token."}});
  return false;
}

// One page of `all`: ?page=N (from 1) and ?page_size=S; "next" is the full
// address of the following page, or null on the last one.
void FakeRebrickable::serve_list(const httplib::Request& req, httplib::Response& res, const Json& all,
                                 int default_page_size) {
  // Both values are clamped to at least 1, so page=0 or a negative page acts as page 1.
  const int size = std::max(1, int_param(req, "page_size", default_page_size));
  const int page = std::max(1, int_param(req, "page", 1));
  // Page 3 with size 100 starts at index 200. A start past the end yields empty results, but count
  // is still the total.
  const size_t begin = static_cast<size_t>(page - 1) * static_cast<size_t>(size);
  Json results = Json::array();
  for (size_t i = begin; i < all.size() && i < begin + static_cast<size_t>(size); ++i)
    results.push_back(all[i]);
  Json body = Json::object();
  body["count"] = all.size();
  // With 250 items, page 3 and size 100: 300 < 250 is false, so next is null.
  const bool more = begin + static_cast<size_t>(size) < all.size();
  // The query is dropped so the next link carries only page and page_size.
  const std::string raw_path = req.target.substr(0, req.target.find('?'));
  body["next"] = more ? Json(server_.url(raw_path + "?page=" + std::to_string(page + 1) +
                                         "&page_size=" + std::to_string(size)))
                      : Json(nullptr);
  body["previous"] = nullptr;
  body["results"] = std::move(results);
  send_json(res, 200, body);
}

}  // namespace tessaloom::test
