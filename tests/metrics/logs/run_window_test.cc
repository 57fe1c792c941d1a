/*
 * Checks whether an instant lies in a span and how a run's window is computed from a look-back.
 * InTimeSpan counts both ends in; a start later than the end makes the span wrap, leaving just the
 * gap between them outside. ComputeRunWindow reads the clock, so its result is checked by order
 * and distance.
 */
#include "metrics/logs/run_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using metrics::Time;
using std::chrono::minutes;

TEST(RunWindowTest, InTimeSpan) {
  const Time t0 = Time::Unix(1000);
  const Time t1 = Time::Unix(2000);
  struct Case {
    std::string what;
    Time start, end, check;
    bool in;
  };
  // With start 2000 and end 1000, the instants 2500 and 500 are in and 1500 is out.
  const std::vector<Case> cases = {
      {"inside", t0, t1, Time::Unix(1500), true},
      {"at start", t0, t1, t0, true},
      {"at end", t0, t1, t1, true},
      {"just before start", t0, t1, Time::Unix(999, 999999999), false},
      {"just after end", t0, t1, Time::Unix(2000, 1), false},
      {"equal ends, same", t0, t0, t0, true},
      {"equal ends, other", t0, t0, Time::Unix(1000, 1), false},
      {"wrapped, after start", t1, t0, Time::Unix(2500), true},
      {"wrapped, at start", t1, t0, t1, true},
      {"wrapped, before end", t1, t0, Time::Unix(500), true},
      {"wrapped, at end", t1, t0, t0, true},
      {"wrapped, between", t1, t0, Time::Unix(1500), false},
      // Zones play no part: the same instant shown elsewhere.
      {"other zone", t0, t1, Time::Unix(1500).In(Time::Loc::kFixed, 36000, "X"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(metrics::InTimeSpan(c.start, c.end, c.check), c.in);
  }
}

TEST(RunWindowTest, RunWindowReachesBackBySpan) {
  const metrics::RunWindow w = metrics::ComputeRunWindow(minutes(5));
  EXPECT_TRUE(w.start < w.end);
  EXPECT_FALSE(w.end.Add(-minutes(5)) < w.start);  // end was read after start
  // A negative span puts the start after the end, the wrapped form of InTimeSpan.
  const metrics::RunWindow wrapped = metrics::ComputeRunWindow(-minutes(5));
  EXPECT_TRUE(wrapped.end < wrapped.start);
  // The most negative span wraps instead of overflowing.
  const metrics::RunWindow extreme =
      metrics::ComputeRunWindow(std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()));
  // Negating -2^63 does not fit 64 bits and wraps to itself, which places the start before the
  // end.
  EXPECT_TRUE(extreme.start < extreme.end);
}

}  // namespace
