#include "https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tessaloom::test {

namespace fs = std::filesystem;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Any failed OpenSSL step throws with the step's name, aborting certificate creation.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer`/`issuer_key` (self-signed when
// `issuer` is null).
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key) {
  // Serials start at pid × 1000 and rise with each certificate. Pid 4321 gives 4321001 for the
  // first, so processes that run at the same time are unlikely to repeat one.
  static std::atomic<long> serial{static_cast<long>(::getpid()) * 1000};
  Cert cert(X509_new());
  X509* x = cert.get();
  // 2 means X.509 v3, the version that carries extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Valid from one hour back, to allow for clock skew, until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (!issuer) {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_ext(x, &ctx, NID_basic_constraints, "CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid");
  }
  // A self-signed certificate (no issuer key) is signed with its own key.
  check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

template <typename F>
void write_pem(const fs::path& path, F&& write) {
  // The file is closed before the write result is checked, so a failed write still closes it.
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "fopen");
  bool ok = write(f);
  std::fclose(f);
  check(ok, "PEM write");
}

}  // namespace

TestPki::TestPki() {
  // Each PKI made in the process gets a distinct CA name.
  static std::atomic<int> counter{0};
  const int n = ++counter;
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Tessaloom Test CA " + std::to_string(n), nullptr, nullptr);
  Key key = make_key();
  Cert cert = make_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get());
  ca_file_ = dir_ / "ca.pem";
  cert_file_ = dir_ / "server.pem";
  key_file_ = dir_ / "server.key";
  write_pem(ca_file_, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  write_pem(cert_file_, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  write_pem(key_file_, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

const TestPki& TestPki::shared() {
  // Built on first use and reused by every later caller in the process.
  static const TestPki pki;
  return pki;
}

HttpsServer::HttpsServer(const TestPki& pki)
    : pki_(pki), server_(pki.cert_file().c_str(), pki.key_file().c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("HttpsServer: could not load the test certificate");
  server_.set_keep_alive_timeout(1);
  // Each request is logged before routing. Returning Unhandled lets the registered routes answer
  // it.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(SeenRequest{req.method, req.target, req.path, req.headers});
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpsServer::~HttpsServer() {
  stop();
}

HttpsServer& HttpsServer::get(const std::string& pattern, Handler handler) {
  server_.Get(pattern, std::move(handler));
  return *this;
}

void HttpsServer::start() {
  // Binding port 0 lets the system choose a free port, which url() and port() then report.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HttpsServer: could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is lost on a server that has not entered its loop yet.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so a waiter's predicate check cannot miss the notify that follows.
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  // The thread is joinable only after start(). A stop() before start, or a second stop() from the
  // destructor, just sets the flag.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int HttpsServer::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& r : requests_)
    if (path.empty() || r.path == path) ++n;
  return n;
}

void HttpsServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void HttpsServer::wait_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // Returns at once if stopping_ is already set; otherwise it returns after `d` or on stop().
  stopped_cv_.wait_for(lock, d, [this] { return stopping_; });
}

// The port is free only after close(), and another process may take it before the caller connects
// or binds. This is why Nginx retries with a new port.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("closed_port: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("closed_port: bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tessaloom::test
