/*
 * Converts time-outs in seconds to deadlines on a steady clock and waits on descriptors until
 * then, clamping large values instead of overflowing.
 */
#include "platform/net/deadline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace metrics {

using std::chrono::nanoseconds;

DialTimeout TimeoutFromSeconds(int64_t seconds) {
  if (seconds == 0) return std::nullopt;
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  if (seconds > kMaxSeconds) return nanoseconds::max();
  // A fixed second also keeps a huge negative amount from overflowing in nanoseconds.
  if (seconds < 0) return std::chrono::seconds(-1);  // already over, whatever the amount
  return std::chrono::seconds(seconds);
}

Deadline DeadlineAfter(DialClock::time_point start, nanoseconds timeout) {
  // Compared by subtraction, since the sum itself could overflow.
  if (timeout > DialClock::time_point::max() - start) return DialClock::time_point::max();
  return start + timeout;
}

Deadline DeadlineFor(const DialTimeout& timeout) {
  return timeout ? DeadlineAfter(DialClock::now(), *timeout) : Deadline(std::nullopt);
}

bool WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const nanoseconds left = *deadline - DialClock::now();
      // A passed deadline wins even if fd is already ready.
      if (left <= nanoseconds::zero()) return false;
      // Rounding up avoids spinning on zero-length polls in the last fraction of a millisecond;
      // waits cut to INT_MAX simply loop again.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return true;
    // A failing poll leaves the error to the read, write or connect that follows.
    if (r < 0 && errno != EINTR) return true;
  }
}

}  // namespace metrics
