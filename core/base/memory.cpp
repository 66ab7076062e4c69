#include "core/base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessaloom::core {

void tune_allocator() {
#if defined(__GLIBC__)
  // The heap grows 64 MiB at a time, so the multi-megabyte buffers of one part
  // after another reuse memory instead of faulting fresh pages in each time.
  mallopt(M_TOP_PAD, 64 * 1024 * 1024);
#endif
}

}  // namespace tessaloom::core
