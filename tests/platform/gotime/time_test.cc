/*
 * Checks how Time prints itself and when it is the zero time; the text follows the location given
 * to In, with UTC as the default.
 */
#include "platform/gotime/time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_zone.h"

namespace {

using metrics::Time;
using testing_support::HostZone;

TEST(TimeTest, TextForm) {
  HostZone berlin("Europe/Berlin");
  struct Case {
    Time t;
    std::string shown;
  };
  // Trailing zeros of the fraction are dropped, so 120 nanoseconds print as .00000012, and -12600
  // seconds print as -0330.
  const std::vector<Case> cases = {
      {Time::Unix(0), "1970-01-01 00:00:00 +0000 UTC"},
      {Time::Unix(1136214245, 500000000), "2006-01-02 15:04:05.5 +0000 UTC"},
      {Time::Unix(1136214245, 120).In(Time::Loc::kLocal), "2006-01-02 16:04:05.00000012 +0100 CET"},
      {Time::Unix(1151852645).In(Time::Loc::kLocal), "2006-07-02 17:04:05 +0200 CEST"},
      {Time::Unix(1151852645).In(Time::Loc::kFixed, -12600, ""), "2006-07-02 11:34:05 -0330 -0330"},
      {Time(), "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(c.t.String(), c.shown);
  }
  // A default Time is the start of year 1, so the Unix epoch is an ordinary value.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

}  // namespace
