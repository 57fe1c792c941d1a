#include "metrics/logs/line_stamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gotime/layout.h"
#include "support/host_zone.h"

namespace {

using metrics::Time;
using testing_support::HostZone;

TEST(LineStampTest, StampTextOfALine) {
  struct Case {
    std::string line;
    std::string bracket_rule;
    bool bracketed;
    std::string first_field_rule;
  };
  const std::vector<Case> cases = {
      {"[Jan  2 15:04:05] ERROR x", "Jan  2 15:04:05", true, "[Jan"},
      {"[Jan  2 15:04:05 no close", "Jan  2 15:04:05 no close", true, "[Jan"},
      {"2006-01-02T15:04:05Z ERROR x", "2006-01-02T15:04:05Z", false, "2006-01-02T15:04:05Z"},
      {" 2006-01-02T15:04:05Z ERROR", "", false, "2006-01-02T15:04:05Z"},
      {"\t2006-01-02T15:04:05Z\tERROR ", "\t2006-01-02T15:04:05Z\tERROR", false,
       "2006-01-02T15:04:05Z\tERROR"},
      {"single", "single", false, "single"},
      {"", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const metrics::StampText s = metrics::BracketOrFirstFieldStamp(c.line);
    EXPECT_EQ(s.text, c.bracket_rule);
    EXPECT_EQ(s.bracketed, c.bracketed);
    EXPECT_EQ(metrics::FirstFieldStamp(c.line), c.first_field_rule);
  }
}

TEST(LineStampTest, BracketedStampsLandInTheCurrentYear) {
  HostZone berlin("Europe/Berlin");
  const int64_t year = Time::Now().Year();
  const platform::Result<Time> stamp =
      metrics::ParseBracketOrFirstField(metrics::LayoutFor("Stamp"), {"Jul  2 15:04:05", true});
  ASSERT_TRUE(stamp.ok()) << stamp.error();
  EXPECT_EQ(stamp->String(), std::to_string(year) + "-07-02 15:04:05 +0200 CEST");
  // A stamp with its own year lands thousands of years ahead.
  const platform::Result<Time> with_year = metrics::ParseBracketOrFirstField(
      metrics::LayoutFor("RFC3339"), {"2006-01-02T15:04:05Z", true});
  ASSERT_TRUE(with_year.ok()) << with_year.error();
  EXPECT_EQ(with_year->Year(), 2006 + year);
  // Unbracketed stamps are read in UTC and keep their year.
  ASSERT_FALSE(metrics::ParseBracketOrFirstField(metrics::LayoutFor("RFC3339Nano"),
                                                 {"2006-01-02T15:04:05.5", false})
                   .ok());
  const platform::Result<Time> kitchen =
      metrics::ParseBracketOrFirstField(metrics::LayoutFor("Kitchen"), {"3:04PM", false});
  ASSERT_TRUE(kitchen.ok()) << kitchen.error();
  EXPECT_EQ(kitchen->String(), "0000-01-01 15:04:00 +0000 UTC");
}

}  // namespace
