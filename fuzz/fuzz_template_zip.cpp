// The template reader: the ZIP entries of a package and the object, plates
// and settings the project writer copies from it. A bad package must end in tessaloom::core::Error; sizes that
// the package claims must never turn into allocations (the fuzzer's malloc
// limit reports those).
#include "core/base/error.h"
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"
#include "fuzz_support.h"

using namespace tessaloom::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = tessaloom::fuzz::write_input(data, size, "template.3mf");
  try {
    detail::read_zip_entries(path);
  } catch (const Error&) {
  }
  try {
    detail::check_template(path);
  } catch (const Error&) {
  }
  return 0;
}
