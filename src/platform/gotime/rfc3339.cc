/*
 * Turns an RFC 3339 time stamp into a system_clock time point, or nullopt when the text does not
 * fit. The fixed columns are read first, then their ranges are checked, a fraction is skipped, and
 * the rest must be a zone and nothing more. Date, time and zone are added up as seconds and
 * clamped before they become the clock's finer unit.
 */
#include "platform/gotime/rfc3339.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "platform/gotime/civil.h"

namespace platform {
namespace {

using Clock = std::chrono::system_clock;

// Reads the n digits at pos into *out.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The zone at the end of the text in seconds east of UTC.
std::optional<int> ZoneOffset(std::string_view zone, Rfc3339Rules rules) {
  if (zone == "Z" || (rules == Rfc3339Rules::kLenient && zone == "z")) return 0;
  int hours = 0;
  int minutes = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
      !Digits(zone, 1, 2, &hours) || !Digits(zone, 4, 2, &minutes)) {
    return std::nullopt;
  }
  // The sign covers hours and minutes together: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  return (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
}

bool SeparatorAllowed(char c, Rfc3339Rules rules) {
  return c == 'T' || (rules == Rfc3339Rules::kLenient && (c == 't' || c == ' '));
}

}  // namespace

std::optional<Clock::time_point> ParseRfc3339(std::string_view s, Rfc3339Rules rules) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // The size test has to come first: 19 characters of date and time plus "Z" make 20, so s[4] to
  // s[19] can be indexed freely.
  if (s.size() < 20 || !Digits(s, 0, 4, &year) || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || !SeparatorAllowed(s[10], rules) ||
      !Digits(s, 11, 2, &hour) || s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' ||
      !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) != 0) ++pos;
  }
  const std::optional<int> offset = ZoneOffset(s.substr(pos), rules);
  if (!offset) return std::nullopt;
  const int64_t days = metrics::DaysFromCivil(year, month, day);
  const int64_t limit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  const int64_t secs =
      std::clamp(days * 86400 + hour * 3600 + minute * 60 + second - *offset, -limit, limit);
  return Clock::time_point(std::chrono::seconds(secs));
}

}  // namespace platform
