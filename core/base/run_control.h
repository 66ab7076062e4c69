// What a long operation hears from whoever started it: where its progress
// goes and whether it should stop. Either may be absent; an empty control
// runs to the end in silence.
#pragma once

#include <string>

#include "core/base/records.h"
#include "core/base/stop.h"

namespace tessaloom::core {

struct RunControl {
  ProgressCallback progress = {};
  const StopFlag* stop = nullptr;

  // Reports (current, total, message) when someone listens.
  void report(int current, int total, const std::string& message) const {
    if (progress) progress(current, total, message);
  }
  bool stop_requested() const noexcept { return core::stop_requested(stop); }
  // A safe point: throws Stopped(`message`) once a stop was requested.
  void stop_point(const char* message = "Stopped") const { core::stop_point(stop, message); }
  // The same stop with no progress, for a step that reports nothing of its own.
  RunControl stop_only() const { return RunControl{{}, stop}; }
};

}  // namespace tessaloom::core
