/*
 * Checks how a count of seconds becomes an optional dial timeout, where zero yields no value and a
 * negative count stays negative.
 */
#include "platform/net/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace {

TEST(DialTimeout, ZeroIsNoLimitAndHugeValuesSaturate) {
  EXPECT_EQ(metrics::TimeoutFromSeconds(0), std::nullopt);
  EXPECT_EQ(metrics::TimeoutFromSeconds(3), std::chrono::seconds(3));
  // INT64_MAX seconds would overflow when multiplied into 64-bit nanoseconds.
  EXPECT_EQ(metrics::TimeoutFromSeconds(INT64_MAX), std::chrono::nanoseconds::max());
  EXPECT_LT(*metrics::TimeoutFromSeconds(-5), std::chrono::nanoseconds::zero());
}

}  // namespace
