// The one error type of the core: carries a single user-readable message.
#pragma once

#include <stdexcept>
#include <string>

namespace tessaloom::core {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one text to show for a failure: an Error's message as it is; for the
// standard library's exceptions (which carry texts such as "std::bad_alloc")
// a plain sentence or the system's message instead.
std::string user_message(const std::exception& e);

// The message of a JSON library exception without its internal tag.
std::string json_error_text(const std::exception& e);

}  // namespace tessaloom::core
