// A real web server as the parts server: a library published with
// tessaloom-cli --publish-library, served by nginx (run as the test user from
// a temporary prefix, on a 127.0.0.1 port, HTTPS with a CA made at test time,
// the server block that the command wrote), and whole runs against it.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "https_server.h"
#include "run_program.h"
#include "stl_fixture.h"
#include "test_support.h"

// environ is passed to posix_spawn so nginx inherits the test process's environment unchanged.
extern char** environ;

namespace fs = std::filesystem;
using namespace tessaloom::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string CLI = TESSALOOM_CLI;
const char* const NGINX = "/usr/sbin/nginx";

// Twelve facets built from `size` and the facet index, so each size gives different bytes; the
// test compares downloaded files with these to tell which library a part came from (16 from the
// server, 30 from the local folder).
std::string stl_bytes(float size) {
  std::vector<StlFacet> facets;
  for (int i = 0; i < 12; ++i) facets.push_back({0, 0, 0, size, 0, static_cast<float>(i), 0, size, 1});
  return binary_stl(facets);
}

bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx in the foreground from its own prefix, serving the server block
// `site` with its listen and certificate lines pointed at 127.0.0.1:port and
// the test certificate.
class Nginx {
 public:
  // Makes up to 5 attempts. Each takes a port from closed_port(), rewrites the block, writes both
  // configs, spawns nginx and polls up to 100 × 50 ms (about 5 s) for it to accept connections.
  // pid_ stays -1 when every attempt fails, which running() reports.
  Nginx(const fs::path& prefix, const std::string& site) : prefix_(prefix) {
    fs::create_directories(prefix_);
    const TestPki& pki = TestPki::shared();
    for (int tries = 0; tries < 5 && pid_ < 0; ++tries) {
      port_ = closed_port();
      // Every listen line of the published block is dropped, so nginx listens only on the test
      // port added below.
      std::string block = std::regex_replace(site, std::regex(R"(\n *listen [^\n]*;)"), "");
      block = std::regex_replace(block, std::regex(R"(\n *server_name [^;\n]*;)"),
                                 "\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;$&");
      // The space after the directive name keeps this pattern off ssl_certificate_key lines, which
      // the next replacement handles.
      block = std::regex_replace(block, std::regex(R"(\n *ssl_certificate [^;\n]*;)"),
                                 "\n    ssl_certificate " + pki.cert_file().string() + ";");
      block = std::regex_replace(block, std::regex(R"(\n *ssl_certificate_key [^;\n]*;)"),
                                 "\n    ssl_certificate_key " + pki.key_file().string() + ";");
      // parts.conf is the file that main_config() includes inside its http block.
      write_file(prefix_ / "parts.conf", block);
      write_file(prefix_ / "nginx.conf", main_config());
      // -p makes the temporary folder the prefix. -e sends startup errors to error.log there, so
      // error_log() can show why a start failed.
      std::vector<std::string> args = {NGINX,
                                       "-p",
                                       prefix_.string() + "/",
                                       "-c",
                                       (prefix_ / "nginx.conf").string(),
                                       "-e",
                                       (prefix_ / "error.log").string()};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      // A spawn failure ends the retries at once and leaves pid_ at -1.
      if (::posix_spawn(&pid, NGINX, nullptr, nullptr, argv.data(), environ) != 0) break;
      for (int i = 0; i < 100; ++i) {
        if (can_connect(port_)) {
          pid_ = pid;
          break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // the port was taken: try another
        std::this_thread::sleep_for(50ms);
      }
      // When polling gives up while nginx still runs, the process is killed and reaped before the
      // next attempt. A process that already exited was reaped by the WNOHANG wait inside the
      // loop.
      if (pid_ < 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  // Only a started server is signalled. waitpid blocks until the master has exited, so no nginx
  // outlives the object.
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);  // graceful: the master ends its workers
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string access_log() const { return read_file(prefix_ / "access.log"); }
  // Returns an empty string when nginx never wrote the file, so it can be streamed into any
  // failure message.
  std::string error_log() const {
    return fs::exists(prefix_ / "error.log") ? read_file(prefix_ / "error.log") : "";
  }

 private:
  // daemon off keeps the spawned pid as the master that the destructor signals. The pid file, logs
  // and every temp path sit inside the prefix, so nothing is written to system folders.
  std::string main_config() const {
    const std::string p = prefix_.string();
    std::string user;
    // Only a master started as root changes the workers' user: keep it ours.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwuid(::geteuid());
      const group* gr = ::getgrgid(::getegid());
      user = std::string("user ") + pw->pw_name + " " + gr->gr_name + ";\n";
    }
    return user + "daemon off;\nworker_processes 1;\npid " + p + "/nginx.pid;\nerror_log " + p +
           "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + p +
           "/access.log;\n  client_body_temp_path " + p + "/body;\n  proxy_temp_path " + p +
           "/proxy;\n  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p +
           "/uwsgi;\n  scgi_temp_path " + p + "/scgi;\n  include " + p + "/parts.conf;\n}\n";
  }

  fs::path prefix_;
  // -1 until nginx has accepted a connection on port_.
  pid_t pid_ = -1;
  int port_ = 0;
};

// Publishes a library, serves it with nginx, then runs one order twice against it: once from the
// server alone, once local first with the server as fallback.
TEST(NginxPartsServer, PublishedLibraryServesServerOnlyAndLocalPlusServerRuns) {
  if (!fs::exists(NGINX)) GTEST_FAIL() << "nginx is not installed (bash scripts/setup installs it)";
  TempDir work;
  // The shared library: 3001 twice (the plain file is the one served), 3020
  // (the base of 3020p01), 4073.
  write_file(work / "shared" / "3001_Brick_2x4.stl", stl_bytes(16.f));
  // A second file for 3001 with a different size; the later checks expect 16, so this one must
  // never be served.
  write_file(work / "shared" / "3001_with_supports.stl", stl_bytes(20.f));
  write_file(work / "shared" / "plates" / "3020.stl", stl_bytes(8.f));
  write_file(work / "shared" / "4073.stl", stl_bytes(4.f));
  // A link out of the library is named and left out, never served.
  write_file(work / "private" / "secret", "not for the web\n");
  fs::create_symlink(work / "private" / "secret", work / "shared" / "9999.stl");
  ProgramResult pub =
      run_program({CLI, "--publish-library", (work / "shared").string(), "--to", (work / "tree").string()});
  ASSERT_EQ(pub.exit_code, 0) << pub.out << pub.err;
  // 3001, 3020 and 4073 are published; the link is the only file left out.
  EXPECT_THAT(pub.out, HasSubstr("Published 3 parts"));
  EXPECT_THAT(pub.out, HasSubstr("Left out: 9999 (9999.stl) — links outside the library: " +
                                 fs::canonical(work / "private" / "secret").string() + "\n"));

  // The server block that --publish-library wrote into the tree is served as it stands, apart from
  // the rewrites made in Nginx.
  Nginx nginx(work / "nginx", read_file(work / "tree" / "nginx.conf.example"));
  ASSERT_TRUE(nginx.running()) << nginx.error_log();

  // Four lines are ordered. 3020p01 is expected to resolve to 3020, and 99999 is in neither
  // library.
  write_file(work / "Tower.csv", "Part,Color,Quantity\n3001,4,2\n3020p01,1,1\n4073,0,1\n99999,0,1\n");
  // The local library holds only 3001 (size 30), so local_server takes 1 part locally and 2 from
  // the server.
  write_file(work / "mine" / "3001.stl", stl_bytes(30.f));
  struct Case {
    std::string source;
    std::string sources_line;
  };
  const Case cases[] = {
      {"server", "   Source: 🌐 Server: 3\n"},
      {"local_server", "   Source: 📁 Local: 1 · 🌐 Server: 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // A fresh HOME and output folder for each case keep the two runs apart.
    TempDir home, out;
    ProgramResult r =
        run_program({CLI, "--moc", (work / "Tower.csv").string(), "--library", (work / "mine").string(),
                     "--output", out.path().string(), "--source", c.source},
                    {{"HOME", home.path().string()},
                     {"TESSALOOM_PARTS_SERVER", nginx.url()},
                     {"TESSALOOM_CA_BUNDLE", TestPki::shared().ca_file().string()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << nginx.error_log();
    EXPECT_THAT(r.out, HasSubstr("   Parts found: 3 / 4\n"));
    EXPECT_THAT(r.out, HasSubstr(c.sources_line));
    EXPECT_THAT(r.out, HasSubstr("Downloading parts… "));
    // Rebrickable's colours: 0 Black, 1 Blue, 4 Red.
    const fs::path set = out / "moc_Tower";
    EXPECT_EQ(read_file(set / "Blue" / "3020_1.stl"), stl_bytes(8.f));
    EXPECT_EQ(read_file(set / "Black" / "4073_1.stl"), stl_bytes(4.f));
    // 3001 comes from the server (16) only in the server case; in the other case it comes from
    // mine (30).
    EXPECT_EQ(read_file(set / "Red" / "3001_2.stl"), stl_bytes(c.source == "server" ? 16.f : 30.f));
    EXPECT_EQ(read_file(set / "missing_parts.txt"), "Set: moc\nMissing parts (1 of 4):\n\n99999 x1 (Black)");
  }
  // The client took the HTTP/2 that nginx offers; absent numbers were 404s.
  const std::string log = nginx.access_log();
  EXPECT_THAT(log, HasSubstr("\"GET /api/parts/4073.stl HTTP/2.0\" 200"));
  EXPECT_THAT(log, HasSubstr("\"GET /api/parts/99999.stl HTTP/2.0\" 404"));
  // No HTTP/1.1 line means every request of both runs used HTTP/2.
  EXPECT_THAT(log, Not(HasSubstr("HTTP/1.1")));
}

}  // namespace
