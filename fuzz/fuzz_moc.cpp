// One MOC format's parser (FUZZ_MOC_FILE names the input file, and so the
// format). A bad file must end in tessaloom::core::Error; any other exception
// escapes and is reported as a finding.
#include "core/base/error.h"
#include "core/partslist/moc_parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = tessaloom::fuzz::write_input(data, size, FUZZ_MOC_FILE);
  try {
    tessaloom::core::parse_moc_file(path);
  } catch (const tessaloom::core::Error&) {
  }
  return 0;
}
