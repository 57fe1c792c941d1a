#include "metrics/logs/run_window.h"

#include <cstdint>

namespace metrics {

bool InTimeSpan(const Time& start, const Time& end, const Time& check) {
  if (start < end) return !(check < start) && !(check > end);
  if (start == end) return check == start;
  return !(check < start) || !(check > end);
}

RunWindow ComputeRunWindow(std::chrono::nanoseconds span) {
  const Time now = Time::Now();
  // Negating the most negative span wraps to itself, as two's-complement time arithmetic does.
  const auto negated = static_cast<int64_t>(0 - static_cast<uint64_t>(span.count()));
  RunWindow w;
  w.start = now.Add(std::chrono::nanoseconds(negated));
  w.end = Time::Now();
  return w;
}

}  // namespace metrics
