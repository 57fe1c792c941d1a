// The span of time a log check counts lines in on one run, ending now.
#pragma once

#include <chrono>

#include "platform/gotime/time.h"

namespace metrics {

// start <= check <= end; for start == end only check == start; for a wrapped window
// (start after end) check >= start or check <= end.
bool InTimeSpan(const Time& start, const Time& end, const Time& check);

struct RunWindow {
  Time start;
  Time end;
};
// [now - span, now]: end is a second clock reading taken right after start.
RunWindow ComputeRunWindow(std::chrono::nanoseconds span);

}  // namespace metrics
