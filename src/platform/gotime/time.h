// An instant with the zone it is shown in, and the text form log entries show it in
// ("2006-01-02 15:04:05.5 +0100 CET", as Go's Time.String writes it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace metrics {

// The zone decides only the text form and the calendar fields; comparisons are between instants.
class Time {
 public:
  enum class Loc { kUTC, kFixed, kLocal };

  // The zero instant: January 1 of year 1, 00:00:00 UTC.
  Time() = default;
  static Time Unix(int64_t sec, int64_t nsec = 0);                        // shown in UTC
  static Time Now();                                                      // shown in the host zone
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);  // host zone
  // Calendar fields read in the given zone; out-of-range days roll over into the next month.
  static Time Date(int64_t year, int month, int64_t day, int hour, int min, int sec, int nsec,
                   Loc loc, int fixed_offset = 0, const std::string& fixed_name = "");

  int64_t UnixSec() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  bool IsZero() const;
  Loc Location() const { return loc_; }
  // Offset east of UTC in seconds and the zone's abbreviation at this instant.
  int Offset() const;
  std::string ZoneName() const;
  int64_t Year() const;

  Time Add(std::chrono::nanoseconds d) const;
  // The same instant shown in another zone.
  Time In(Loc loc, int fixed_offset = 0, const std::string& fixed_name = "") const;
  // Same wall clock, `years` later, in the same zone (Feb 29 of a common year becomes Mar 1).
  Time AddYears(int64_t years) const;
  // "2006-01-02 15:04:05.5 +0100 CET": fraction without trailing zeros, omitted when zero.
  std::string String() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec_ < b.sec_ || (a.sec_ == b.sec_ && a.nsec_ < b.nsec_);
  }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }

 private:
  int64_t sec_ = -62135596800;  // seconds since 1970-01-01 UTC
  int32_t nsec_ = 0;
  Loc loc_ = Loc::kUTC;
  int fixed_offset_ = 0;
  std::string fixed_name_;
};

}  // namespace metrics
