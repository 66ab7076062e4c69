// Stopping a run early without leaving debris. Whoever drives the job (the
// command line on SIGINT/SIGTERM, the window's Stop button) sets a StopFlag;
// the job looks at it only at safe points (between parts while copying,
// between downloads, between the parts and the files of the 3MF stage), so a
// stop never leaves a half-written file in the set folder: the step that was
// under way removes its temporary file and the job says what was done and
// what was not.
#pragma once

#include <atomic>
#include <filesystem>

#include "core/base/error.h"

namespace tessaloom::core {

class StopFlag {
 public:
  // Safe from any thread and from a signal handler.
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

 private:
  // A signal handler may only touch a lock-free atomic.
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> requested_{false};
};

// Thrown at a safe point once a stop was requested. The job's message says
// what the run had done and what it had not; a lower layer's says what it had
// done of its own step.
class Stopped : public Error {
 public:
  using Error::Error;
};

// A safe point: throws Stopped(`message`) when `stop` is set and requested.
void stop_point(const StopFlag* stop, const char* message = "Stopped");

// True when `stop` is set and requested.
inline bool stop_requested(const StopFlag* stop) {
  return stop && stop->requested();
}

// Removes what a run into `dir` that was killed outright may have left: the
// temporary files of the 3MF projects and of the workbook
// ("parts_colored_*.3mf.tmp-XXXXXX", "parts_list_*.xlsx.tmp-XXXXXX"). Gives
// the number removed; a folder that cannot be listed is left alone.
int sweep_temp_files(const std::filesystem::path& dir);

}  // namespace tessaloom::core
