/*
 * Starts a program with fork and execve, its standard input, output and error connected to pipes,
 * then writes `input` and collects both outputs in one poll loop until both output pipes close.
 * The optional signal is sent once, when the text collected so far first holds the marker. At the
 * end it reaps the child and turns its status into an exit code.
 */
#include "run_program.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tessaloom::test {

ProgramResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& input, const SignalWhen& signal) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  // Index 0 of each pair is the read end and index 1 the write end; the child reads in_pipe[0] and
  // writes out_pipe[1] and err_pipe[1].
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) throw std::runtime_error("pipe failed");

  // Build the child's environment before forking.
  std::map<std::string, std::string> merged;
  // Entries without '=' are dropped; the map lets `env` replace or erase variables by name.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty())
      merged.erase(k);
    else
      merged[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // These pointers point into env_strings and argv_copy, so those vectors must not change before
  // execve.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The child keeps only descriptors 0, 1 and 2; a stray copy of in_pipe[1] in the child would
    // keep its own stdin from ever reaching end of file.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    // _Exit skips the atexit handlers and stdio buffers copied from the test process; 127 marks a
    // failed exec.
    std::_Exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProgramResult result;
  bool signalled = false;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input, stdin is closed at once so the child sees end of file.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buf[65536];
  // Writing stdin in the same loop as reading the outputs keeps a child that fills its output pipe
  // from blocking while input is still pending.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A failed write (EPIPE once the child stops reading, since SIGPIPE is ignored) closes
        // stdin and drops the rest of the input.
        if (w < 0 || written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      // Zero is end of file; a read error also ends that stream.
      if (r <= 0) {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      } else {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        // Both whole outputs are searched on every read, so a marker split across two reads is
        // still found.
        if (signal.signal != 0 && !signalled &&
            (result.out.find(signal.when_output_holds) != std::string::npos ||
             result.err.find(signal.when_output_holds) != std::string::npos)) {
          ::kill(pid, signal.signal);
          signalled = true;
        }
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal yields -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tessaloom::test
