// Time limits of a dial: what a check's `timeout` becomes, and waiting on a socket until a
// deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace metrics {

using DialClock = std::chrono::steady_clock;
// How long a dial may take; nullopt: no limit of our own.
using DialTimeout = std::optional<std::chrono::nanoseconds>;
// When a dial must be done; nullopt: no limit of our own.
using Deadline = std::optional<DialClock::time_point>;

// `timeout` seconds of a check's parameters: 0 is no limit, a negative value has already run
// out, and values beyond what nanoseconds can hold are as good as no limit.
DialTimeout TimeoutFromSeconds(int64_t seconds);

// start + timeout; a time-out too long to add is as good as none, but still counts as one.
Deadline DeadlineAfter(DialClock::time_point start, std::chrono::nanoseconds timeout);

// The deadline of a dial that starts now with the given time-out.
Deadline DeadlineFor(const DialTimeout& timeout);

// Waits until fd is ready for events (poll(2) flags); false when the deadline came first.
bool WaitFor(int fd, short events, Deadline deadline);

}  // namespace metrics
