// A stand-in for the Rebrickable API v3 on 127.0.0.1 (HTTPS), for the tests of
// the client, the set-number completion and whole runs.
//
//   test::FakeRebrickable api("good-key");
//   api.add_set("75344-1", {{"set_num", "75344-1"}, {"name", "Boba Fett's Starship"}}, parts);
//   api.start();
//   RebrickableClient client("good-key", {.cache_dir = dir, .base_url = api.base_url(),
//                                         .ca_file = api.ca_file()});
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "https_server.h"

namespace tessaloom::test {

class FakeRebrickable {
 public:
  explicit FakeRebrickable(std::string api_key = "test-key");

  // Before start(): a set (its record and its set-part records) and the colour records.
  void add_set(const std::string& set_num, nlohmann::ordered_json record, nlohmann::ordered_json parts);
  void set_colors(nlohmann::ordered_json colors);
  void start();

  // "https://127.0.0.1:<port>/api/v3/lego"
  std::string base_url() const;
  const std::filesystem::path& ca_file() const { return server_.pki().ca_file(); }
  // Requests received (see HttpsServer::requests/count).
  HttpsServer& server() { return server_; }

 private:
  void serve_list(const httplib::Request& req, httplib::Response& res, const nlohmann::ordered_json& all,
                  int default_page_size);
  bool authorised(const httplib::Request& req, httplib::Response& res) const;

  std::string api_key_;
  std::map<std::string, nlohmann::ordered_json> sets_;
  std::map<std::string, nlohmann::ordered_json> parts_;
  nlohmann::ordered_json colors_ = nlohmann::ordered_json::array();
  HttpsServer server_;
};

}  // namespace tessaloom::test
