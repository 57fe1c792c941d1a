/*
 * Walks RateLimiter through scripted timelines: each case builds a fresh limiter starting at t0
 * and asks Allow at fixed offsets, so nothing sleeps and the answers follow from the table alone.
 */
#include "exporter/rate_limiter.h"

#include <gtest/gtest.h>

namespace exporter {
namespace {

using std::chrono::milliseconds;

// The bucket of Go's rate.Limiter: full at first, one token back per interval, never more than
// burst.
TEST(RateLimiter, AllowsBurstThenOnePerInterval) {
  const RateLimiter::Clock::time_point t0{};
  struct Step {
    int at_ms;
    bool allowed;
  };
  struct Case {
    std::string name;
    RateLimit limit;
    std::vector<Step> steps;
  };
  // In the first case three asks at 0 ms spend the burst and the fourth is refused; 99 ms is short
  // of a token, 100 ms has one, and 150 ms finds only half of the next.
  const std::vector<Case> cases = {
      {"burst of three",
       {milliseconds(100), 3},
       {{0, true}, {0, true}, {0, true}, {0, false}, {99, false}, {100, true}, {150, false}}},
      {"tokens stop at the burst",
       {milliseconds(100), 2},
       {{0, true}, {0, true}, {10000, true}, {10000, true}, {10000, false}}},
      {"fractions add up",
       {milliseconds(100), 1},
       {{0, true}, {50, false}, {75, false}, {100, true}}},
      {"burst zero refuses everything", {milliseconds(100), 0}, {{0, false}, {10000, false}}},
      {"a clock that goes back gains nothing",
       {milliseconds(100), 1},
       {{1000, true}, {500, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter limiter(c.limit, t0);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at_ms);
      EXPECT_EQ(limiter.Allow(t0 + milliseconds(s.at_ms)), s.allowed);
    }
  }
}

}  // namespace
}  // namespace exporter
