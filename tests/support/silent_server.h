// A server on 127.0.0.1 that takes connections and never says a word: the
// kernel completes each TCP handshake, nobody ever reads or answers, so a TLS
// client waits for the server's hello until its own time-out.
#pragma once

#include <string>

namespace tessaloom::test {

class SilentServer {
 public:
  SilentServer();  // listens on a free port
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tessaloom::test
