/*
 * Keeps an instant as seconds since 1970 plus nanoseconds, together with the zone it is shown in.
 * Unix brings the pair into normal form, and the other factories and Add go through it, so
 * comparisons need just the two numbers. Calendar work adds the zone's offset to get a wall clock
 * and splits that into days and seconds of the day; Date goes the opposite way. The host zone's
 * offset is not stored but looked up for the instant on every call.
 */
#include "platform/gotime/time.h"

#include <time.h>

#include "platform/gotime/civil.h"
#include "platform/gotime/zone.h"

namespace metrics {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

std::string Pad(int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return (v < 0 ? "-" : "") + digits;
}

std::string FormatOffset(int offset) {
  // Whole minutes are shown and odd seconds dropped: 19800 is 330 minutes, so "+0530".
  int minutes = offset / 60;
  std::string out = minutes < 0 ? "-" : "+";
  if (minutes < 0) minutes = -minutes;
  return out + Pad(minutes / 60, 2) + Pad(minutes % 60, 2);
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // sec has to take its share before nsec is reduced, or the carry would be lost. Unix(5, -1)
  // becomes second 4 and nanosecond 999999999.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = Unix(ts.tv_sec, ts.tv_nsec);
  t.loc_ = Loc::kLocal;
  return t;
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t =
      Unix(FloorDiv(ns, kNanosPerSecond), ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond);
  t.loc_ = Loc::kLocal;
  return t;
}

Time Time::Date(int64_t year, int month, int64_t day, int hour, int min, int sec, int nsec, Loc loc,
                int fixed_offset, const std::string& fixed_name) {
  const int64_t wall =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + min * 60 + sec;
  int offset = 0;
  if (loc == Loc::kFixed) {
    offset = fixed_offset;
  } else if (loc == Loc::kLocal) {
    // Guess with the wall clock read as UTC, then re-read at the instant that guess gives, so
    // a date next to a change of offset lands on the offset in force at the result.
    offset = LocalZoneAt(wall).offset;
    if (offset != 0) {
      const int other = LocalZoneAt(wall - offset).offset;
      if (other != offset) offset = other;
    }
  }
  Time t = Unix(wall - offset, nsec);
  t.loc_ = loc;
  t.fixed_offset_ = fixed_offset;
  t.fixed_name_ = fixed_name;
  return t;
}

Time Time::In(Loc loc, int fixed_offset, const std::string& fixed_name) const {
  Time t = *this;
  t.loc_ = loc;
  t.fixed_offset_ = fixed_offset;
  t.fixed_name_ = fixed_name;
  return t;
}

bool Time::IsZero() const { return *this == Time(); }

int Time::Offset() const {
  switch (loc_) {
    case Loc::kUTC:
      return 0;
    case Loc::kFixed:
      return fixed_offset_;
    case Loc::kLocal:
      return LocalZoneAt(sec_).offset;
  }
  return 0;
}

std::string Time::ZoneName() const {
  switch (loc_) {
    case Loc::kUTC:
      return "UTC";
    case Loc::kFixed:
      return fixed_name_;
    case Loc::kLocal:
      return LocalZoneAt(sec_).name;
  }
  return "";
}

int64_t Time::Year() const { return CivilFromDays(FloorDiv(sec_ + Offset(), kSecondsPerDay)).year; }

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  const int64_t n = d.count();
  // Division truncates toward zero, so a negative d leaves a negative remainder; Unix borrows a
  // second to bring the nanoseconds back into range.
  const Time moved = Unix(sec_ + n / kNanosPerSecond, int64_t{nsec_} + n % kNanosPerSecond);
  t.sec_ = moved.sec_;
  t.nsec_ = moved.nsec_;
  return t;
}

Time Time::AddYears(int64_t years) const {
  const int64_t wall = sec_ + Offset();
  const int64_t days = FloorDiv(wall, kSecondsPerDay);
  const int64_t secs = wall - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  // Going through Date looks up the offset again for the new year, so the wall clock stays the
  // same even where the host zone's rules differ between the two years.
  return Date(c.year + years, c.month, c.day, static_cast<int>(secs / 3600),
              static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), nsec_, loc_,
              fixed_offset_, fixed_name_);
}

std::string Time::String() const {
  const int offset = Offset();
  const int64_t wall = sec_ + offset;
  const int64_t days = FloorDiv(wall, kSecondsPerDay);
  const int64_t secs = wall - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  std::string out = Pad(c.year, 4) + "-" + Pad(c.month, 2) + "-" + Pad(c.day, 2) + " " +
                    Pad(secs / 3600, 2) + ":" + Pad(secs / 60 % 60, 2) + ":" + Pad(secs % 60, 2);
  if (nsec_ != 0) {
    // Padding to nine digits before trimming keeps leading zeros: 50000000 ns becomes "050000000",
    // then "05". The loop ends because nsec_ is not zero.
    std::string frac = Pad(nsec_, 9);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  std::string name = ZoneName();
  // A zone without a name shows its offset twice, as in "+0200 +0200".
  if (name.empty()) name = FormatOffset(offset);
  return out + " " + FormatOffset(offset) + " " + name;
}

}  // namespace metrics
