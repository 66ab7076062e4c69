// The one error type of the core: carries a single user-readable message.
#pragma once

#include <stdexcept>
#include <string>

namespace tessaloom::core {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tessaloom::core
