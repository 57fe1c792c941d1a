/*
 * Checks the two steps from a log line to a time: cutting out the stamp text and parsing it. The
 * bracket rule also reports whether the text came from brackets, and the parser uses that flag to
 * choose between the local zone with the current year and plain UTC.
 */
#include "metrics/logs/line_stamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gotime/layout.h"
#include "support/host_zone.h"

namespace {

using metrics::Time;
using testing_support::HostZone;

// A bracketed stamp runs to the closing bracket, or to the line's end if there is none. Otherwise
// the bracket rule cuts at the first space, so a leading space gives an empty text. The first
// field rule trims the line first and ignores brackets. Neither cuts at a tab, which is why ERROR
// stays attached in the tab case.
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

TEST(LineStampTest, BracketedStampsWithoutAYearLandInTheCurrentYear) {
  // The expected offsets depend on the zone: Berlin is at +0200 in July and +0100 in January.
  HostZone berlin("Europe/Berlin");
  const std::string year = std::to_string(Time::Now().Year());
  struct Case {
    std::string format;
    std::string stamp;
    std::string want;
  };
  // Only a missing year is filled in. ANSIC has a year but no zone, so it keeps 2031 and takes the
  // local offset.
  const std::vector<Case> cases = {
      {"Stamp", "Jul  2 15:04:05", year + "-07-02 15:04:05 +0200 CEST"},
      {"Stamp", "Jan  2 15:04:05", year + "-01-02 15:04:05 +0100 CET"},
      // A stamp that carries its year keeps it.
      {"RFC3339", "2026-12-18T11:17:23Z", "2026-12-18 11:17:23 +0000 UTC"},
      {"RFC3339", "2006-07-02T15:04:05+02:00", "2006-07-02 15:04:05 +0200 CEST"},
      {"Kitchen", "3:04PM", year + "-01-01 15:04:00 +0100 CET"},
      {"ANSIC", "Tue Mar  4 05:06:07 2031", "2031-03-04 05:06:07 +0100 CET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    const platform::Result<Time> read =
        metrics::ParseBracketOrFirstField(metrics::LayoutFor(c.format), {c.stamp, true});
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->String(), c.want);
  }
  // Unbracketed stamps are read in UTC and keep their year.
  ASSERT_FALSE(metrics::ParseBracketOrFirstField(metrics::LayoutFor("RFC3339Nano"),
                                                 {"2006-01-02T15:04:05.5", false})
                   .ok());
  // The same text in brackets got the current year above; here the year stays 0.
  const platform::Result<Time> kitchen =
      metrics::ParseBracketOrFirstField(metrics::LayoutFor("Kitchen"), {"3:04PM", false});
  ASSERT_TRUE(kitchen.ok()) << kitchen.error();
  EXPECT_EQ(kitchen->String(), "0000-01-01 15:04:00 +0000 UTC");
}

}  // namespace
