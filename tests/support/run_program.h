// Runs a program as a child process, with extra environment variables and a
// text on its standard input, and collects its output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tessaloom::test {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// A signal sent to the program once its output (standard output or error)
// holds `when_output_holds`.
struct SignalWhen {
  int signal = 0;
  std::string when_output_holds;
};

// `env` entries are added to (or replace) the current environment; an empty
// value removes the variable.
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {}, const std::string& input = "",
                          const SignalWhen& signal = {});

}  // namespace tessaloom::test
