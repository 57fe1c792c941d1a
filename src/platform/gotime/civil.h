// Proleptic Gregorian calendar arithmetic on days since 1970-01-01, for any year.
#pragma once

#include <cstdint>

namespace metrics {

// a / b rounded toward negative infinity.
int64_t FloorDiv(int64_t a, int64_t b);

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Days since 1970-01-01 of a date; the day may run past the month's end.
int64_t DaysFromCivil(int64_t y, int m, int64_t d);
Civil CivilFromDays(int64_t z);

// Days in a month (1-12) of a year.
int DaysIn(int month, int64_t year);

}  // namespace metrics
