#include "silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessaloom::test {

SilentServer::SilentServer() {
  // SOCK_CLOEXEC keeps the socket out of programs that tests exec.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("SilentServer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0, so bind takes a free port and getsockname reports which.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog far above the client's parallel transfers: every connection is
  // made, none is answered.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("SilentServer: could not listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  ::close(fd_);
}

std::string SilentServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tessaloom::test
