// Process-wide allocator settings for a program that builds large buffers.
#pragma once

namespace tessaloom::core {

// Lets the C allocator keep and reuse freed memory of multi-megabyte buffers
// (mesh texts, package entries) instead of returning it to the system after
// every part and faulting it in again for the next. Call once at start-up,
// before other threads run. Does nothing where the C library has no such knobs.
void tune_allocator();

}  // namespace tessaloom::core
