/*
 * Checks the conversion between calendar dates and day counts from 1970-01-01, with a year 0 and
 * negative years before it. Known pairs go through DaysFromCivil and back through CivilFromDays,
 * so both directions must agree. The other tests pin month lengths, roll-over and rounded
 * division.
 */
#include "platform/gotime/civil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using metrics::Civil;

TEST(CivilTest, KnownDays) {
  struct Case {
    Civil date;
    int64_t days;  // since 1970-01-01
  };
  const std::vector<Case> cases = {
      {{1970, 1, 1}, 0},       {{1969, 12, 31}, -1},      {{2000, 3, 1}, 11017},
      {{2006, 1, 2}, 13150},   {{1, 1, 1}, -719162},      {{0, 3, 1}, -719468},
      {{-1, 12, 31}, -719529}, {{9999, 12, 31}, 2932896}, {{1900, 3, 1}, -25508},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(metrics::DaysFromCivil(c.date.year, c.date.month, c.date.day), c.days);
    const Civil back = metrics::CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.date.year);
    EXPECT_EQ(back.month, c.date.month);
    EXPECT_EQ(back.day, c.date.day);
  }
}

// Days past a month's end roll into the next month, as Time::Date relies on.
TEST(CivilTest, DaysPastTheMonthRollOver) {
  EXPECT_EQ(metrics::DaysFromCivil(2023, 2, 29), metrics::DaysFromCivil(2023, 3, 1));
  EXPECT_EQ(metrics::DaysFromCivil(2023, 12, 32), metrics::DaysFromCivil(2024, 1, 1));
}

TEST(CivilTest, FebruaryFollowsTheLeapYearRules) {
  struct Case {
    int64_t year;
    int days;
  };
  // Years 0, -4 and -400 are leap and -100 is not, so the rules of 4, 100 and 400 must hold below
  // zero too.
  const std::vector<Case> cases = {{2023, 28}, {2024, 29}, {1900, 28}, {2000, 29},
                                   {0, 29},    {-4, 29},   {-100, 28}, {-400, 29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(metrics::DaysIn(2, c.year), c.days);
  }
  EXPECT_EQ(metrics::DaysIn(1, 2023), 31);
  EXPECT_EQ(metrics::DaysIn(4, 2023), 30);
}

TEST(CivilTest, FloorDivRoundsDown) {
  EXPECT_EQ(metrics::FloorDiv(7, 2), 3);
  EXPECT_EQ(metrics::FloorDiv(-7, 2), -4);
  EXPECT_EQ(metrics::FloorDiv(-8, 2), -4);
  // A negative divisor also rounds toward minus infinity: 7 / -2 is -3.5, so -4, where plain C++
  // division gives -3.
  EXPECT_EQ(metrics::FloorDiv(7, -2), -4);
}

}  // namespace
