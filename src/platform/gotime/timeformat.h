// Time stamps of log lines: the named layouts operators pick with `timeFormat`, a parser that
// reads them the way Go's time.Parse does (so existing configurations keep their meaning),
// the text form log entries show, and the run window the log checks count lines in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace metrics {

// An instant with the zone it is shown in. The zone decides only the text form and the
// calendar fields; comparisons are between instants.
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

// Layout name -> Go reference layout ("Stamp" -> "Jan _2 15:04:05"); sixteen entries.
const std::map<std::string, std::string>& timeFormatMap();
// The layout of a name, or the empty layout (which only an empty text matches).
std::string LayoutFor(const std::string& name);

enum class DefaultZone { kUTC, kLocal };

// Reads text with a Go reference layout. A text without zone is read in default_zone; zone
// abbreviations are looked up in the host zone. On failure returns false and sets err to a
// text such as `parsing time "x" as "Jan _2 15:04:05": cannot parse "x" as "Jan"`.
bool ParseTime(const std::string& layout, const std::string& text, DefaultZone default_zone,
               Time* out, std::string* err);

// start <= check <= end; for start == end only check == start; for a wrapped window
// (start after end) check >= start or check <= end.
bool InTimeSpan(const Time& start, const Time& end, const Time& check);

struct RunWindow {
  Time start;
  Time end;
};
// [now - span, now]: end is a second clock reading taken right after start.
RunWindow ComputeRunWindow(std::chrono::nanoseconds span);

// The stamp text of a log line: inside a leading "[...]", else before the first space.
struct StampText {
  std::string text;
  bool bracketed = false;
};
StampText BracketOrFirstFieldStamp(const std::string& line);
// The trimmed line's text before its first space.
std::string FirstFieldStamp(const std::string& line);

// Parses a log line's stamp by the bracket-or-first-field rule: bracketed stamps are read in
// the host zone and moved on by the current year (stamps without a year land in this year);
// others are read in UTC.
bool ParseBracketOrFirstField(const std::string& layout, const StampText& stamp, Time* out,
                              std::string* err);

// The log entries the log checks share.
// Reads `duration`; on failure logs "Unable to parse duration" and returns false.
bool ReadSpanOrLog(const std::string& name, const std::string& type, const std::string& text,
                   std::chrono::nanoseconds* out);
void LogTimeWindow(const std::string& name, const std::string& type, const RunWindow& window,
                   std::chrono::nanoseconds span);
void LogUnableToParseTime(const std::string& name, const std::string& type, const std::string& err,
                          const std::string& log_time, const std::string& time_format);

}  // namespace metrics
