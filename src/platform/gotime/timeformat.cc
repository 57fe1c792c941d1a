/*
 * Reads time stamps with Go reference-time layouts, works out their zone, and supplies the window
 * check and log messages around them. ParseTime takes the layout apart with NextStdChunk, matches
 * literal text with Skip and reads each element off the front of the value, then settles defaults
 * and zone and builds the result through Time::Date. Zone abbreviations are resolved from the
 * host's TZif data, which is cached under a mutex and keyed by $TZ. The stamp helpers cut the text
 * out of a line first and may add the current year after parsing.
 */
#include "platform/gotime/timeformat.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gotime/duration.h"
#include "platform/log/log.h"
#include "platform/text/textutil.h"

namespace metrics {

using platform::SplitAll;
using platform::TrimSpace;

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// C++ division truncates toward zero; the extra 1 comes off when there is a remainder and the
// signs differ. So -1 / 86400 gives -1, the day before 1970-01-01, and not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date; the day may run past the month's end.
int64_t DaysFromCivil(int64_t y, int m, int64_t d) {
  // The year is counted from March, which puts the leap day at its very end, where it shifts no
  // later month. January and February therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // The calendar repeats every 400 years, or 146097 days. Floor division keeps yoe within 0 to 399
  // for negative years too.
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = m > 2 ? m - 3 : m + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp, counted from March: 31 for April (mp
  // 1), 61 for May (mp 2).
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days separate 0000-03-01 from 1970-01-01. For 1970-01-01 itself, y is 1969, era 4, yoe
  // 369 and doy 306, so doe is 135080 and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// A calendar date with month 1 to 12 and day 1 to 31, as CivilFromDays produces it.
struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil: shifts day 0 to 0000-03-01, then peels off the 400-year era, the
// year within it and the March-based month.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take the leap days out before dividing by 365. Day 1460, the leap day that
  // closes the fourth year, gives 1459 / 365 = 3; dividing 1460 directly would give 4 and push it
  // into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their calendar year is one higher.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, since it indexes the table unchecked; ParseTime rejects other months
// before it gets here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The defaults double as the answer for an instant the C library cannot convert: offset zero,
// named UTC.
struct ZoneAt {
  int offset = 0;
  std::string name = "UTC";
};

// The host zone's offset and abbreviation at an instant (the C library keeps the zone data;
// callers that change TZ call tzset).
ZoneAt LocalZoneAt(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  // localtime_r returns null when the year does not fit struct tm, so very distant instants are
  // shown as UTC.
  if (localtime_r(&t, &tm) == nullptr) return {};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

// One entry of a zone's type table. Unlike ZoneAt it is tied to no instant and may be long out of
// use.
struct ZoneType {
  int offset = 0;
  std::string name;
};

// Needs four readable bytes at the position, which the caller checks. The cast to unsigned char
// comes before widening, since a negative char would otherwise fill the upper bits with ones.
uint32_t BigEndian32(const std::string& data, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(data[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

// Every zone type (offset and abbreviation) a TZif file lists, in file order; empty when the
// data is not TZif.
std::vector<ZoneType> ReadZoneTypes(const std::string& data) {
  // The header is 4 bytes of magic, 1 of version, 15 reserved and six 4-byte counts: 4 + 1 + 15 +
  // 24 = 44.
  constexpr size_t kHeader = 44;
  if (data.size() < kHeader || data.compare(0, 4, "TZif") != 0) return {};
  size_t at = 0;
  size_t time_size = 4;
  // A version 1 file is read in the first pass. For later versions that pass serves just to find
  // the end of the block with 4-byte times, and the second pass reads the block after it, whose
  // times take 8 bytes.
  for (int pass = 0; pass < 2; ++pass) {
    if (data.size() < at + kHeader || data.compare(at, 4, "TZif") != 0) return {};
    const char version = data[at + 4];
    const size_t isut = BigEndian32(data, at + 20);
    const size_t isstd = BigEndian32(data, at + 24);
    const size_t leap = BigEndian32(data, at + 28);
    const size_t times = BigEndian32(data, at + 32);
    const size_t types = BigEndian32(data, at + 36);
    const size_t chars = BigEndian32(data, at + 40);
    const size_t body = at + kHeader;
    // The body holds the transition times, one type index byte per transition, the 6-byte types,
    // the abbreviations, the leap second records and last the two flag arrays.
    const size_t types_at = body + times * time_size + times;
    const size_t chars_at = types_at + types * 6;
    const size_t end = chars_at + chars + leap * (time_size + 4) + isstd + isut;
    // This check covers the whole block, so the reads of type records below need no bounds checks
    // of their own.
    if (data.size() < end) return {};
    // Version 2 and later repeat the data with 64-bit times after the first block.
    if (pass == 0 && version >= '2') {
      at = end;
      time_size = 8;
      continue;
    }
    std::vector<ZoneType> zones;
    for (size_t i = 0; i < types; ++i) {
      // A type record is a signed 32-bit offset, a daylight saving flag, which is not used here,
      // and the position of the abbreviation within the name area.
      const size_t t = types_at + i * 6;
      const size_t name_at = chars_at + static_cast<unsigned char>(data[t + 5]);
      if (name_at >= chars_at + chars) return {};
      // An abbreviation ends at its NUL byte. If none turns up inside the name area, find returns
      // a later position or npos, and min cuts the name at the area's end.
      const size_t name_end = data.find('\0', name_at);
      zones.push_back({static_cast<int>(static_cast<int32_t>(BigEndian32(data, t))),
                       data.substr(name_at, std::min(name_end, chars_at + chars) - name_at)});
    }
    return zones;
  }
  return {};
}

// The host zone's file, found the way Go finds it: $TZ unset means /etc/localtime; empty or
// "UTC" means UTC; ":x" is x; an absolute path is read as it is, a name under the zoneinfo
// directories.
std::vector<ZoneType> LoadHostZoneTypes(const std::optional<std::string>& tz_env) {
  // Candidate files in the order they are tried. With $TZ empty or "UTC" the list stays empty and
  // so does the result, which leaves LocalLookupName with no names to match.
  std::vector<std::string> paths;
  if (!tz_env) {
    paths.emplace_back("/etc/localtime");
  } else {
    std::string tz = *tz_env;
    if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
    if (!tz.empty() && tz[0] == '/') {
      paths.push_back(tz);
    } else if (!tz.empty() && tz != "UTC") {
      // With TZ=":Europe/Paris" the colon is already gone, and the first path tried is
      // /usr/share/zoneinfo/Europe/Paris.
      for (const char* dir :
           {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
        paths.push_back(dir + tz);
      }
    }
  }
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened, or that yields no zone types, just moves the search on to the
    // next path.
    if (!in) continue;
    std::ostringstream data;
    data << in.rdbuf();
    std::vector<ZoneType> zones = ReadZoneTypes(data.str());
    if (!zones.empty()) return zones;
  }
  return {};
}

// The host zone's types, read again only when $TZ changes.
std::vector<ZoneType> HostZoneTypes() {
  static std::mutex mu;
  // The outer optional tells whether anything has been loaded, the inner one whether $TZ was set.
  // Without both levels, a first call with $TZ unset would look like a cache hit.
  static std::optional<std::optional<std::string>> cached_env;
  static std::vector<ZoneType> cached;
  // Only read here; the exporter sets no variables once checks run.
  const char* env = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe)
  // Unset and empty stay distinct because LoadHostZoneTypes treats them differently: the first
  // means /etc/localtime, the second UTC.
  const std::optional<std::string> tz =
      env == nullptr ? std::nullopt : std::optional<std::string>(env);
  // The lock is held across the file read, so callers arriving together wait for one load and do
  // not repeat it.
  std::lock_guard<std::mutex> lock(mu);
  // An empty result is cached like a full one, so a missing zone file is not looked for again
  // until $TZ changes.
  if (!cached_env || *cached_env != tz) {
    cached = LoadHostZoneTypes(tz);
    cached_env = tz;
  }
  // Returned by value: the copy is made while the lock is held, and callers keep no reference to
  // the shared vector.
  return cached;
}

// The offset the host zone gives an abbreviation near an instant, as Go's time package finds
// it: among every zone type of the zone's data (the abbreviations of long ago included), one
// with that name in effect at the instant wins; otherwise the first with that name.
bool LocalLookupName(const std::string& name, int64_t unix, int* offset) {
  const std::vector<ZoneType> zones = HostZoneTypes();
  for (const ZoneType& z : zones) {
    if (z.name != name) continue;
    // unix is the wall clock read as if it were UTC, so subtracting the candidate's offset gives
    // the true instant if the candidate applies. For 12:00 "CEST" (7200) that is 10:00 UTC, and
    // the match counts if the host zone is on CEST then.
    const ZoneAt at = LocalZoneAt(unix - z.offset);
    // The offset comes from the lookup, not from the table entry, because one abbreviation can
    // have stood for different offsets over the years.
    if (at.name == z.name) {
      *offset = at.offset;
      return true;
    }
  }
  // Reached when the name exists but is not in force at that time, such as "CEST" on a January
  // stamp; its listed offset of 7200 is used all the same.
  for (const ZoneType& z : zones) {
    if (z.name == name) {
      *offset = z.offset;
      return true;
    }
  }
  return false;
}

// width counts digits and not the sign, so Pad(-5, 4) gives "-0005". Longer numbers are not cut.
std::string Pad(int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return (v < 0 ? "-" : "") + digits;
}

std::string FormatOffset(int offset) {
  // Division truncates toward zero, so an offset of less than a minute either way prints as
  // "+0000".
  int minutes = offset / 60;
  std::string out = minutes < 0 ? "-" : "+";
  if (minutes < 0) minutes = -minutes;
  return out + Pad(minutes / 60, 2) + Pad(minutes % 60, 2);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Time

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Both lines need the original nsec: reducing it first would make the carry into sec zero.
  // Afterwards the nanoseconds lie in 0 to 999999999, which the comparison operators depend on.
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
  // Floor division matters before 1970: -1 ns becomes second -1 with 999999999 ns, not second 0
  // with a negative rest.
  Time t =
      Unix(FloorDiv(ns, kNanosPerSecond), ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond);
  t.loc_ = Loc::kLocal;
  return t;
}

Time Time::Date(int64_t year, int month, int64_t day, int hour, int min, int sec, int nsec, Loc loc,
                int fixed_offset, const std::string& fixed_name) {
  // The fields are summed without range checks, so the caller has to validate what should not roll
  // over, as ParseTime does with its day check.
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
      // Take a zone that goes from +1 to +2 at 01:00 UTC. Wall clock 01:30 that day, read as UTC,
      // gives 7200; two hours earlier, at 23:30 UTC, the offset is 3600, so 3600 is used and the
      // result is 00:30 UTC.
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

// The zone plays no part: the zero instant shown in the host zone is still zero.
bool Time::IsZero() const { return *this == Time(); }

int Time::Offset() const {
  switch (loc_) {
    case Loc::kUTC:
      return 0;
    case Loc::kFixed:
      return fixed_offset_;
    case Loc::kLocal:
      // Looked up for this instant, so one host zone gives different offsets in summer and winter.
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

// The year is that of the zone shown: December 31, 23:30 UTC, seen at +0100, already belongs to
// the next year.
int64_t Time::Year() const { return CivilFromDays(FloorDiv(sec_ + Offset(), kSecondsPerDay)).year; }

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  const int64_t n = d.count();
  // Both quotient and remainder take the sign of n, so for -1 ns at nanosecond 0 Unix receives
  // (sec_, -1) and borrows a second. Copying back just the two numbers keeps the zone.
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
  // Rebuilding from calendar fields, rather than adding a number of seconds, keeps the wall clock
  // fixed across leap years and changes of offset.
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
    // Nine digits first, then trimming: 250000000 becomes "25" and 1000 becomes "000001". The test
    // for zero above guarantees a digit at which the loop stops.
    std::string frac = Pad(nsec_, 9);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The name is empty for a fixed zone created without one; the offset is then printed in its
  // place, as in "+0200 +0200".
  std::string name = ZoneName();
  if (name.empty()) name = FormatOffset(offset);
  return out + " " + FormatOffset(offset) + " " + name;
}

// ---------------------------------------------------------------------------------------------
// Layouts

const std::map<std::string, std::string>& timeFormatMap() {
  // Built once, on first use, and alive until the program ends, so the returned reference stays
  // valid. The values are layouts in the notation NextStdChunk reads.
  static const std::map<std::string, std::string> layouts = {
      {"Layout", "01/02 03:04:05PM '06 -0700"},
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
      {"Kitchen", "3:04PM"},
      {"Stamp", "Jan _2 15:04:05"},
      {"StampMilli", "Jan _2 15:04:05.000"},
      {"StampMicro", "Jan _2 15:04:05.000000"},
      {"StampNano", "Jan _2 15:04:05.000000000"},
  };
  return layouts;
}

std::string LayoutFor(const std::string& name) {
  const auto& layouts = timeFormatMap();
  // Names are matched exactly, case included; an unknown one gives an empty string and no error.
  const auto it = layouts.find(name);
  return it == layouts.end() ? "" : it->second;
}

// ---------------------------------------------------------------------------------------------
// Parsing. The layout language is Go's reference-time notation ("Jan _2 15:04:05"); the rules
// and the error texts follow Go's time.Parse, which is what the configured names stand for.

namespace {

// The elements a layout can hold; kNone marks its end. The kZero forms demand two digits where
// their plain partners also take one. kFracSecond0 needs an exact number of digits, while
// kFracSecond9 takes a fraction if there is one.
enum class Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout. The views point into the layout text, which has to outlive the chunk;
// frac_digits is set for the two fraction elements and counts digits without the separator.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  int frac_digits = 0;
  std::string_view suffix;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
// i may equal the length of s but not pass it, as substr throws beyond that. Too short a rest
// simply compares unequal.
bool Has(std::string_view s, size_t i, std::string_view what) {
  return s.substr(i, what.size()) == what;
}

// The next layout element: the literal text before it, the element, and the rest.
Chunk NextStdChunk(std::string_view layout) {
  const auto at = [&](size_t i, Std std, size_t len) {
    return Chunk{layout.substr(0, i), std, 0, layout.substr(i + len)};
  };
  // Scans for the first position where an element starts. Where one spelling begins another, the
  // longer is tested first, or its tail would be left over as literal text.
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (Has(layout, i, "Jan")) {
          if (Has(layout, i, "January")) return at(i, Std::kLongMonth, 7);
          // A lower-case letter after "Jan" makes it part of a word, such as "Janet", which stays
          // literal.
          if (!StartsWithLower(layout.substr(i + 3))) return at(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (Has(layout, i, "Mon")) {
          if (Has(layout, i, "Monday")) return at(i, Std::kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return at(i, Std::kWeekDay, 3);
        }
        if (Has(layout, i, "MST")) return at(i, Std::kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit, "01" to "06": "03" picks entry 2, the two-digit 12-hour
          // clock, and "06" the two-digit year.
          static constexpr Std kZero[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                          Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(i, kZero[layout[i + 1] - '1'], 2);
        }
        break;
      case '1':
        // "15" is the 24-hour clock, while a "1" followed by anything else is the month.
        if (i + 1 < layout.size() && layout[i + 1] == '5') return at(i, Std::kHour, 2);
        return at(i, Std::kNumMonth, 1);
      case '2':
        if (Has(layout, i, "2006")) return at(i, Std::kLongYear, 4);
        return at(i, Std::kDay, 1);
      case '_':
        if (i + 1 < layout.size() && layout[i + 1] == '2') {
          // In "_2006" the underscore is literal text before a four-digit year, so it goes into
          // the prefix and the rest starts five characters on. Otherwise "_2" is a day padded with
          // a space.
          if (Has(layout, i + 1, "2006")) {
            return Chunk{layout.substr(0, i + 1), Std::kLongYear, 0, layout.substr(i + 5)};
          }
          return at(i, Std::kUnderDay, 2);
        }
        break;
      case '3':
        return at(i, Std::kHour12, 1);
      case '4':
        return at(i, Std::kMinute, 1);
      case '5':
        return at(i, Std::kSecond, 1);
      case 'P':
        if (Has(layout, i, "PM")) return at(i, Std::kPM, 2);
        break;
      case 'p':
        if (Has(layout, i, "pm")) return at(i, Std::kpm, 2);
        break;
      case '-':
        // "-070000" has to be tried before "-0700", and both before "-07", because each begins
        // with the next.
        if (Has(layout, i, "-070000")) return at(i, Std::kNumSecondsTz, 7);
        if (Has(layout, i, "-07:00:00")) return at(i, Std::kNumColonSecondsTZ, 9);
        if (Has(layout, i, "-0700")) return at(i, Std::kNumTZ, 5);
        if (Has(layout, i, "-07:00")) return at(i, Std::kNumColonTZ, 6);
        if (Has(layout, i, "-07")) return at(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (Has(layout, i, "Z070000")) return at(i, Std::kISO8601SecondsTZ, 7);
        if (Has(layout, i, "Z07:00:00")) return at(i, Std::kISO8601ColonSecondsTZ, 9);
        if (Has(layout, i, "Z0700")) return at(i, Std::kISO8601TZ, 5);
        if (Has(layout, i, "Z07:00")) return at(i, Std::kISO8601ColonTZ, 6);
        if (Has(layout, i, "Z07")) return at(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a run of digits that ends here is a fraction.
          if (!IsDigit(layout, j)) {
            // For ".000" the element is four characters long, separator included, but frac_digits
            // is 3.
            Chunk c = at(i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i);
            c.frac_digits = static_cast<int>(j - (i + 1));
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element left: the whole layout is literal text, which ParseTime still has to match before
  // it stops.
  return Chunk{layout, Std::kNone, 0, {}};
}

constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLongMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};

// Same letters, ignoring the case of ASCII letters.
bool MatchFold(std::string_view a, std::string_view b) {
  // b must be at least as long as a, since just the length of a is looked at; Lookup cuts both to
  // the same size.
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c1 = static_cast<unsigned char>(a[i]);
    unsigned char c2 = static_cast<unsigned char>(b[i]);
    if (c1 == c2) continue;
    // Setting this bit turns an ASCII capital into its small letter. The range test then rejects
    // other pairs that differ in the same bit, such as '[' and '{'.
    c1 |= 'a' - 'A';
    c2 |= 'a' - 'A';
    if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
  }
  return true;
}

// Takes a name off the front of value and stores its position in the table: "mar 5" leaves " 5"
// with index 2, which ParseTime turns into month 3. Without a match neither output changes.
template <size_t N>
bool Lookup(const std::string_view (&table)[N], std::string_view* value, int* index) {
  for (size_t i = 0; i < N; ++i) {
    const std::string_view v = table[i];
    if (value->size() >= v.size() && MatchFold(value->substr(0, v.size()), v)) {
      *index = static_cast<int>(i);
      value->remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

// Leading digits as an unsigned number; false on overflow past 2^63.
bool LeadingInt(std::string_view s, uint64_t* x, std::string_view* rem) {
  *x = 0;
  // No digits at all still counts as success, with *x zero and the whole text in *rem. A caller
  // that needs a digit must compare lengths, as ParseSignedOffset does.
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so that ten times *x plus a digit still fits into 64 bits and the
    // exact limit can be checked afterwards.
    if (*x > (uint64_t{1} << 63) / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (*x > (uint64_t{1} << 63)) return false;
  }
  *rem = s.substr(i);
  return true;
}

// An optionally signed decimal that must take the whole text.
bool Atoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q = 0;
  std::string_view rem;
  // Text left over after the digits is a failure, so "12a" is refused and *out stays as it was.
  if (!LeadingInt(s, &q, &rem) || !rem.empty()) return false;
  const auto x = static_cast<int64_t>(q);
  *out = neg ? -x : x;
  return true;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view* s, bool fixed, int* out) {
  // Takes at most two digits and leaves the rest: "7:30" gives 7 when not fixed, and "123" gives
  // 12 with "3" left to match.
  if (!IsDigit(*s, 0)) return false;
  if (!IsDigit(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Removes the layout's literal text from value; a run of spaces matches a run of spaces.
bool Skip(std::string_view* value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // Where the layout has a space the text needs at least one, unless it has ended; missing
      // trailing spaces are thus accepted.
      if (!value->empty() && (*value)[0] != ' ') return false;
      prefix = CutSpace(prefix);
      *value = CutSpace(*value);
      continue;
    }
    // value keeps what was matched so far removed even on failure, so the error message quotes the
    // text from the point of the mismatch.
    if (value->empty() || (*value)[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value->remove_prefix(1);
  }
  return true;
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// The fraction in value[0:nbytes] (separator included) as nanoseconds.
bool ParseNanoseconds(std::string_view value, size_t nbytes, int* ns, std::string* range_err) {
  if (!CommaOrPeriod(value[0])) return false;
  // Ten bytes are the separator and nine digits; finer digits are cut off, not rounded. Removing
  // them from the text is left to the caller.
  if (nbytes > 10) nbytes = 10;
  int64_t n = 0;
  if (!Atoi(value.substr(1, nbytes - 1), &n)) return false;
  // Atoi accepts a sign, so ".-5" arrives here as -5. The return value is true because the
  // complaint travels in range_err, which ParseTime examines before ok.
  if (n < 0) {
    *range_err = "fractional second";
    return true;
  }
  // Scales the digits read to nanoseconds: ".5" has nbytes 2, so 5 is multiplied by ten 8 times
  // and gives 500000000.
  for (size_t i = 0; i < 10 - nbytes; ++i) n *= 10;
  *ns = static_cast<int>(n);
  return true;
}

// Length of a sign and an hour number up to 23 at the start of value, or 0. "+3 x" gives 2, while
// a sign without digits gives 0.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  uint64_t x = 0;
  std::string_view rem;
  if (!LeadingInt(value.substr(1), &x, &rem) || rem.size() == value.size() - 1) return 0;
  if (x > 23) return 0;
  return value.size() - rem.size();
}

// Length of a zone abbreviation at the start of value, or 0 when none is there.
size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two contain small letters, so the count of capitals below would turn them down.
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) return 4;
  // A signed hour belongs to the name here: "GMT+3" has length 3 + 2 = 5. ParseTime later takes
  // the hours out of the name.
  if (value.substr(0, 3) == "GMT")
    return value.size() == 3 ? 3 : 3 + ParseSignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // Four letters must end in T, like "CEST", with "WITA" as the one exception.
      return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// value_elem is the text still unread when matching stopped, layout_elem the piece of the layout
// it was held against.
std::string CannotParse(std::string_view layout, std::string_view value,
                        std::string_view value_elem, std::string_view layout_elem) {
  return "parsing time " + QuoteTimeText(value) + " as " + QuoteTimeText(layout) +
         ": cannot parse " + QuoteTimeText(value_elem) + " as " + QuoteTimeText(layout_elem);
}

std::string WithMessage(std::string_view value, const std::string& message) {
  return "parsing time " + QuoteTimeText(value) + message;
}

// Selects the elements ParseTime hands to ParseNumericZone. kTZ is not among them, since its text
// is a name with a case of its own.
bool IsNumericZone(Std s) {
  switch (s) {
    case Std::kISO8601TZ:
    case Std::kISO8601SecondsTZ:
    case Std::kISO8601ShortTZ:
    case Std::kISO8601ColonTZ:
    case Std::kISO8601ColonSecondsTZ:
    case Std::kNumTZ:
    case Std::kNumSecondsTz:
    case Std::kNumShortTZ:
    case Std::kNumColonTZ:
    case Std::kNumColonSecondsTZ:
      return true;
    default:
      return false;
  }
}

// A numeric zone element: "Z" for the ISO forms, else sign, hours and minutes (and seconds).
bool ParseNumericZone(Std std, std::string_view* value, bool* utc, int64_t* offset) {
  std::string_view v = *value;
  if ((std == Std::kISO8601TZ || std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonTZ) &&
      !v.empty() && v[0] == 'Z') {
    value->remove_prefix(1);
    *utc = true;
    return true;
  }
  // Forms without seconds keep "00", so every form goes through the same conversion below.
  std::string_view sign, hour, min, seconds = "00";
  size_t used = 0;
  // Each branch checks the length before it cuts, and the colon forms also check their colons, so
  // sign holds a character when it is tested at the end.
  if (std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ) {
    if (v.size() < 6 || v[3] != ':') return false;
    sign = v.substr(0, 1), hour = v.substr(1, 2), min = v.substr(4, 2), used = 6;
  } else if (std == Std::kNumShortTZ || std == Std::kISO8601ShortTZ) {
    if (v.size() < 3) return false;
    sign = v.substr(0, 1), hour = v.substr(1, 2), min = "00", used = 3;
  } else if (std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ) {
    if (v.size() < 9 || v[3] != ':' || v[6] != ':') return false;
    sign = v.substr(0, 1), hour = v.substr(1, 2), min = v.substr(4, 2), seconds = v.substr(7, 2);
    used = 9;
  } else if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTz) {
    if (v.size() < 7) return false;
    sign = v.substr(0, 1), hour = v.substr(1, 2), min = v.substr(3, 2), seconds = v.substr(5, 2);
    used = 7;
  } else {
    if (v.size() < 5) return false;
    sign = v.substr(0, 1), hour = v.substr(1, 2), min = v.substr(3, 2), used = 5;
  }
  value->remove_prefix(used);
  int64_t hr = 0, mm = 0, ss = 0;
  // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds east of UTC.
  if (!Atoi(hour, &hr) || !Atoi(min, &mm) || !Atoi(seconds, &ss)) return false;
  *offset = (hr * 60 + mm) * 60 + ss;
  if (sign[0] == '-') {
    *offset = -*offset;
  } else if (sign[0] != '+') {
    return false;
  }
  return true;
}

}  // namespace

// *out is written on success alone and *err on failure alone. When several zones were read, UTC or
// "Z" wins over a numeric offset, and that over an abbreviation; default_zone applies when the
// text named none.
bool ParseTime(const std::string& layout_text, const std::string& text, DefaultZone default_zone,
               Time* out, std::string* err) {
  const std::string_view alayout = layout_text;
  const std::string_view avalue = text;
  std::string_view layout = alayout;
  std::string_view value = avalue;
  // Kept apart from ok so that a well-formed but impossible number is reported as "hour out of
  // range" and not as text that cannot be parsed.
  std::string range_err;
  bool am = false;
  bool pm = false;
  int64_t year = 0;
  // -1 means the layout had no such element, which is different from a 0 read from the text: the
  // first becomes 1, the second is an error.
  int month = -1;
  int day = -1;
  int hour = 0;
  int min = 0;
  int sec = 0;
  int nsec = 0;
  bool utc_zone = false;
  std::optional<int64_t> zone_offset;
  std::string zone_name;

  for (;;) {
    const Chunk chunk = NextStdChunk(layout);
    // The element as the layout spells it, recovered as what lies between prefix and suffix; it is
    // used in the error message.
    const std::string_view stdstr = layout.substr(
        chunk.prefix.size(), layout.size() - chunk.prefix.size() - chunk.suffix.size());
    if (!Skip(&value, chunk.prefix)) {
      *err = CannotParse(alayout, avalue, value, chunk.prefix);
      return false;
    }
    if (chunk.std == Std::kNone) {
      // The layout is used up, so any text still left makes the parse fail.
      if (!value.empty()) {
        *err = WithMessage(avalue, ": extra text: " + QuoteTimeText(value));
        return false;
      }
      break;
    }
    layout = chunk.suffix;
    bool ok = true;
    int index = 0;
    switch (chunk.std) {
      case Std::kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y = 0;
        if (!Atoi(value.substr(0, 2), &y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // Two digits cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case Std::kLongYear:
        // The digit test keeps out a leading sign, which Atoi would accept.
        if (value.size() < 4 || !IsDigit(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), &year);
        value.remove_prefix(4);
        break;
      case Std::kMonth:
        ok = Lookup(kShortMonths, &value, &index);
        month = index + 1;
        break;
      case Std::kLongMonth:
        ok = Lookup(kLongMonths, &value, &index);
        month = index + 1;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(&value, chunk.std == Std::kZeroMonth, &month);
        // Tested just when digits were read; otherwise month still holds -1, and a missing number
        // would be reported as out of range.
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Std::kWeekDay:
        // The name has to be a weekday, but it is not compared with the date.
        ok = Lookup(kShortDays, &value, &index);
        break;
      case Std::kLongWeekDay:
        ok = Lookup(kLongDays, &value, &index);
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // One padding space may stand in front of a single digit. After a literal space in the
        // layout it is usually gone already, because Skip takes the whole run.
        if (chunk.std == Std::kUnderDay && !value.empty() && value[0] == ' ')
          value.remove_prefix(1);
        // Any one- or two-digit day; checked against the month once everything is read.
        ok = GetNum(&value, chunk.std == Std::kZeroDay, &day);
        break;
      case Std::kHour:
        ok = GetNum(&value, false, &hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(&value, chunk.std == Std::kZeroHour12, &hour);
        // 0 is accepted along with 1 to 12; with PM it becomes 12 in the adjustment after the
        // loop.
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(&value, chunk.std == Std::kZeroMinute, &min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(&value, chunk.std == Std::kZeroSecond, &sec);
        // Without its digits the seconds field is missing: a fraction alone is no time of day.
        if (!ok) break;
        // Second 60 is refused here, unlike in ParseRfc3339.
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction right after the seconds is read even when the layout shows none.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigit(value, 1)) {
          // If the layout's own next element is a fraction, the digits are left for it. Otherwise
          // "15:04:05" reads "08:21:47.25" as 47 seconds and 250000000 ns.
          const Std next = NextStdChunk(layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          size_t n = 2;
          while (n < value.size() && IsDigit(value, n)) ++n;
          ok = ParseNanoseconds(value, n, &nsec, &range_err);
          // Removes every digit of the fraction, including those past the ninth that
          // ParseNanoseconds ignored.
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        const bool upper = chunk.std == Std::kPM;
        // The text must use the same case as the layout: "PM" accepts AM and PM, "pm" accepts am
        // and pm.
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        break;
      }
      case Std::kTZ: {
        // Caught before the general case so that the result gets the UTC zone itself and the name
        // is not looked up in the host's zone data.
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          utc_zone = true;
          value.remove_prefix(3);
          break;
        }
        const size_t n = ParseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond0: {
        // The fixed fractions need exactly their number of digits.
        const size_t ndigit = 1 + static_cast<size_t>(chunk.frac_digits);
        // For ".000" ndigit is 4, the separator and three digits. A fourth digit in the text stays
        // behind and has to match what follows in the layout.
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, &nsec, &range_err);
        value.remove_prefix(ndigit);
        break;
      }
      case Std::kFracSecond9: {
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigit(value, 1)) break;  // absent
        // Counts up to nine digits after the separator; a tenth stays in value for the next
        // element to deal with.
        size_t i = 0;
        while (i < 9 && i + 1 < value.size() && IsDigit(value, i + 1)) ++i;
        ok = ParseNanoseconds(value, 1 + i, &nsec, &range_err);
        value.remove_prefix(1 + i);
        break;
      }
      default:
        if (IsNumericZone(chunk.std)) {
          int64_t offset = 0;
          bool utc = false;
          ok = ParseNumericZone(chunk.std, &value, &utc, &offset);
          if (ok && utc) {
            utc_zone = true;
          } else if (ok) {
            zone_offset = offset;
          }
        }
        break;
    }
    // Comes before the test of ok, since ParseNanoseconds returns true when it reports a range
    // error.
    if (!range_err.empty()) {
      *err = WithMessage(avalue, ": " + range_err + " out of range");
      return false;
    }
    if (!ok) {
      *err = CannotParse(alayout, avalue, value, stdstr);
      return false;
    }
  }

  // 12 PM stays 12 and 12 AM becomes 0; the other PM hours move up by 12, so 3 PM is 15.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Has to wait until month and year are known, whatever their order in the layout. Without a year
  // the check uses year 0, which counts as a leap year, so February 29 passes.
  if (day < 1 || day > DaysIn(month, year)) {
    *err = WithMessage(avalue, ": day out of range");
    return false;
  }

  if (utc_zone) {
    *out = Time::Date(year, month, day, hour, min, sec, nsec, Time::Loc::kUTC);
    return true;
  }
  if (zone_offset) {
    const int offset = static_cast<int>(*zone_offset);
    // The result is first built with the offset as read, because the host zone's offset has to be
    // looked up at the exact instant.
    const Time t =
        Time::Date(year, month, day, hour, min, sec, nsec, Time::Loc::kFixed, offset, zone_name);
    // An offset the host zone has at that instant is shown as the host zone.
    const ZoneAt local = LocalZoneAt(t.UnixSec());
    // If the layout also gave an abbreviation, it must match the host's too; otherwise the fixed
    // zone keeps the name that was read.
    const bool host = local.offset == offset && (zone_name.empty() || local.name == zone_name);
    *out = host ? t.In(Time::Loc::kLocal) : t;
    return true;
  }
  if (!zone_name.empty()) {
    // The zone's offset is not known yet, so the wall clock is held as UTC for the lookup.
    // Subtracting the offset found then gives the instant: 12:00 at 7200 is 10:00 UTC.
    const Time wall = Time::Date(year, month, day, hour, min, sec, nsec, Time::Loc::kUTC);
    int offset = 0;
    if (LocalLookupName(zone_name, wall.UnixSec(), &offset)) {
      *out = wall.Add(std::chrono::seconds(-offset)).In(Time::Loc::kLocal);
      return true;
    }
    // Unknown abbreviations are read as offset zero, except GMT+h / GMT-h.
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      int64_t hours = 0;
      // The result needs no test, as ParseTimeZone accepted the name just with a valid signed
      // hour: "GMT+3" gives 3, hence 10800 seconds.
      Atoi(std::string_view(zone_name).substr(3), &hours);
      offset = static_cast<int>(hours * 3600);
    }
    *out = Time::Date(year, month, day, hour, min, sec, nsec, Time::Loc::kFixed, offset, zone_name);
    return true;
  }
  *out = Time::Date(year, month, day, hour, min, sec, nsec,
                    default_zone == DefaultZone::kLocal ? Time::Loc::kLocal : Time::Loc::kUTC);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Windows and stamps of log lines

bool InTimeSpan(const Time& start, const Time& end, const Time& check) {
  // Both ends belong to the window.
  if (start < end) return !(check < start) && !(check > end);
  if (start == end) return check == start;
  // start lies after end, so the span wraps around, as from 22:00 to 06:00 of the same date: 23:00
  // and 05:00 are inside, noon is outside.
  return !(check < start) || !(check > end);
}

RunWindow ComputeRunWindow(std::chrono::nanoseconds span) {
  const Time now = Time::Now();
  // Negating the most negative span wraps to itself, as two's-complement time arithmetic does.
  const auto negated = static_cast<int64_t>(0 - static_cast<uint64_t>(span.count()));
  RunWindow w;
  w.start = now.Add(std::chrono::nanoseconds(negated));
  // A second reading of the clock, so the window covers the span plus the moment between the two
  // readings, provided the clock is not set in between. A negative span can put start after end,
  // which InTimeSpan treats as a wrapped window.
  w.end = Time::Now();
  return w;
}

StampText BracketOrFirstFieldStamp(const std::string& line) {
  if (!line.empty() && line[0] == '[') {
    const size_t close = line.find(']', 1);
    // Without a closing bracket, everything after the opening one is taken. bracketed is set
    // either way and later selects how ParseBracketOrFirstField reads the text.
    return {line.substr(1, close == std::string::npos ? std::string::npos : close - 1), true};
  }
  // The line is not trimmed, so a leading space gives an empty stamp; a line without spaces is
  // taken whole.
  return {line.substr(0, line.find(' ')), false};
}

std::string FirstFieldStamp(const std::string& line) {
  // Trimming first means that indentation does not produce an empty field.
  const std::string trimmed = TrimSpace(line);
  return trimmed.substr(0, trimmed.find(' '));
}

bool ParseBracketOrFirstField(const std::string& layout, const StampText& stamp, Time* out,
                              std::string* err) {
  // An unbracketed stamp is used as parsed, and read as UTC when it names no zone.
  if (!stamp.bracketed) return ParseTime(layout, stamp.text, DefaultZone::kUTC, out, err);
  // Bracketed stamps are expected to carry no year and default to the host zone. ParseTime then
  // leaves year 0, and adding the current year number gives this year; a year read by the layout
  // would be added on top. AddYears works on the wall clock, so the host's offset in year 0 does
  // not carry over.
  if (!ParseTime(layout, stamp.text, DefaultZone::kLocal, out, err)) return false;
  *out = out->AddYears(Time::Now().Year());
  return true;
}

bool ReadSpanOrLog(const std::string& name, const std::string& type, const std::string& text,
                   std::chrono::nanoseconds* out) {
  std::string err;
  // A failure is logged here with the parser's message, so the caller needs just the result.
  if (ParseDuration(text, out, &err)) return true;
  helpers::Logobj().Error("Unable to parse duration",
                          {{"name", name}, {"type", type}, {"err", err}});
  return false;
}

void LogTimeWindow(const std::string& name, const std::string& type, const RunWindow& window,
                   std::chrono::nanoseconds span) {
  helpers::Logobj().Debug("Time window", {{"name", name},
                                          {"type", type},
                                          {"start", window.start.String()},
                                          {"duration", FormatDuration(span)},
                                          {"end", window.end.String()}});
}

void LogUnableToParseTime(const std::string& name, const std::string& type, const std::string& err,
                          const std::string& log_time, const std::string& time_format) {
  helpers::Logobj().Error("Unable to parse time", {{"name", name},
                                                   {"type", type},
                                                   {"err", err},
                                                   {"log_time", log_time},
                                                   {"timeFormat", time_format}});
}

}  // namespace metrics
