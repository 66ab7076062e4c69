// Answers of a web server: the input is sent as the raw answer (status line,
// headers, body: lengths, chunks, redirects, anything) by a TLS server on
// 127.0.0.1 to every request, and the connection closed after it. The one
// HTTPS client fetches an address with it, and two parts-server clients fetch
// parts, one by one (find) and many at once (prefetch). A failure must end in
// HttpError from the client, and in no part from the parts-server clients,
// which never throw for what a server answers.
//
// In the input, "{port}" becomes the server's port (so a redirect can come
// back here), and the first "{stall}" a pause longer than the client's idle
// time-out, once per input (so each run stays short).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/geometry/stl_mesh.h"
#include "core/net/http.h"
#include "core/sources/remote_library.h"
#include "fuzz_support.h"

using namespace tessaloom::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Short time-outs: the server answers at once or after one pause of STALL.
constexpr auto IDLE_TIMEOUT = 200ms;
constexpr auto STALL = 300ms;
constexpr auto CONNECT_TIMEOUT = 2000ms;
// Connections served at once: the parallel downloads, and one more.
constexpr int SERVER_THREADS = 3;
// The server gives up on a client that sends nothing after this long.
constexpr int SOCKET_TIMEOUT_S = 2;

void check(bool ok) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    std::abort();
  }
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate for `key` with its extensions; self-signed when `issuer` is null.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), issuer ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!issuer) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
    add(NID_subject_key_identifier, "hash");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, "IP:127.0.0.1");
    add(NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0);
  return cert;
}

// The TLS server: every connection answered with the current input. It
// listens for the life of the process.
class Server {
 public:
  Server() {
    // A client that hangs up before the answer is written must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(ca_key && key);
    Cert ca = make_cert(ca_key.get(), "Tessaloom Fuzz CA", nullptr, nullptr);
    Cert cert = make_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get());
    ca_file_ = tessaloom::fuzz::work_dir() / "ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "wb");
    check(f && PEM_write_X509(f, ca.get()) == 1);
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    check(ctx_ && SSL_CTX_use_certificate(ctx_, cert.get()) == 1 &&
          SSL_CTX_use_PrivateKey(ctx_, key.get()) == 1);
    // No sessions kept from one input to the next: each run starts alike, and
    // memory held across runs would look like a leak to the fuzzer.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 64) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = std::to_string(ntohs(addr.sin_port));
    for (int i = 0; i < SERVER_THREADS; ++i) std::thread([this] { serve(); }).detach();
  }

  const fs::path& ca_file() const { return ca_file_; }
  std::string base() const { return "https://127.0.0.1:" + port_; }

  // Waits until every connection accepted so far is closed, so that no
  // connection of one input is still served during the next.
  void wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, std::chrono::seconds(SOCKET_TIMEOUT_S + 1), [this] { return open_ == 0; });
  }

  void answer_with(std::string answer) {
    for (std::size_t at = 0; (at = answer.find("{port}", at)) != std::string::npos; at += port_.size())
      answer.replace(at, 6, port_);
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    stall_left_ = true;
  }

 private:
  // A few threads answer at once, as a real server would, so parallel
  // downloads are not served one after the other; more connections wait in
  // the backlog. Fixed threads: a thread per connection costs more than the
  // connection here.
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++open_;
      }
      handle(client);
      std::lock_guard lock(mutex_);
      if (--open_ == 0) idle_.notify_all();
    }
  }

  void handle(int client) {
    const timeval timeout{SOCKET_TIMEOUT_S, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1 && read_request(ssl)) {
      std::string answer;
      bool stall = false;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
        stall = stall_left_ && answer.find("{stall}") != std::string::npos;
        if (stall) stall_left_ = false;
      }
      const std::size_t pause = stall ? answer.find("{stall}") : std::string::npos;
      if (pause != std::string::npos) answer.erase(pause, 7);
      if (write_all(ssl, answer.substr(0, pause))) {
        if (pause != std::string::npos) {
          std::this_thread::sleep_for(STALL);
          write_all(ssl, answer.substr(pause));
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(client);
    ERR_clear_error();
  }

  // Reads up to the end of the request's header block (a GET has no body).
  static bool read_request(SSL* ssl) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  static bool write_all(SSL* ssl, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  fs::path ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::string port_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int open_ = 0;
  std::string answer_;
  bool stall_left_ = false;
};

Server& server() {
  // Never destroyed: its thread serves until the process ends.
  static Server* const s = [] {
    // Only this server is ever reached: an address elsewhere (a redirect to
    // another host) goes to a proxy on a port where nothing listens, and is
    // refused at once instead of being looked up and tried.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::setenv(name, "http://127.0.0.1:1", 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1", 1);
    return new Server;
  }();
  return *s;
}

// A part found by a parts-server client is a cache file that reads as an STL.
void check_found(const std::vector<LibraryPart>& found) {
  for (const LibraryPart& part : found)
    if (stl_problem(part.path)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  s.answer_with(std::string(reinterpret_cast<const char*>(data), size));

  http::Options options;
  options.ca_file = s.ca_file();
  options.connect_timeout = CONNECT_TIMEOUT;
  options.idle_timeout = IDLE_TIMEOUT;
  options.max_redirects = 3;
  try {
    const http::Response response =
        http::Client(options).get(s.base() + "/api/v3/lego/sets/1-1/", {"Accept: application/json"});
    if (response.status < 200 || response.status > 299) std::abort();
  } catch (const http::HttpError&) {
  }

  const fs::path cache = tessaloom::fuzz::work_dir() / "stl_cache";
  std::error_code ec;
  fs::remove_all(cache, ec);
  RemoteLibrary::Tuning tuning;
  tuning.timeout = IDLE_TIMEOUT;
  tuning.max_retry = 1;
  tuning.retry_wait = 0ms;
  tuning.parallel_downloads = 2;
  tuning.ca_file = s.ca_file();
  const std::string url = s.base() + "/api/parts/{part_num}.stl";
  {
    RemoteLibrary one_by_one(cache, url, tuning);
    check_found(one_by_one.find("3005a"));
  }
  fs::remove_all(cache, ec);
  RemoteLibrary at_once(cache, url, tuning);
  at_once.prefetch({"3001a", "3002"});
  check_found(at_once.find("3001a"));
  check_found(at_once.find("3002"));
  s.wait_until_idle();
  return 0;
}
