#include "platform/gotime/layout.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/gotime/civil.h"
#include "platform/gotime/duration.h"
#include "platform/gotime/layout_chunk.h"
#include "platform/gotime/zone.h"

namespace metrics {

const std::map<std::string, std::string>& timeFormatMap() {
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
  const auto it = layouts.find(name);
  return it == layouts.end() ? "" : it->second;
}

// ---------------------------------------------------------------------------------------------
// The layout language is Go's reference-time notation ("Jan _2 15:04:05"); the rules and the
// error texts follow Go's time.Parse, which is what the configured names stand for.

namespace {

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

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
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c1 = static_cast<unsigned char>(a[i]);
    unsigned char c2 = static_cast<unsigned char>(b[i]);
    if (c1 == c2) continue;
    c1 |= 'a' - 'A';
    c2 |= 'a' - 'A';
    if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
  }
  return true;
}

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
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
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
  if (!LeadingInt(s, &q, &rem) || !rem.empty()) return false;
  const auto x = static_cast<int64_t>(q);
  *out = neg ? -x : x;
  return true;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view* s, bool fixed, int* out) {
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
      if (!value->empty() && (*value)[0] != ' ') return false;
      prefix = CutSpace(prefix);
      *value = CutSpace(*value);
      continue;
    }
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
  if (nbytes > 10) nbytes = 10;
  int64_t n = 0;
  if (!Atoi(value.substr(1, nbytes - 1), &n)) return false;
  if (n < 0) {
    *range_err = "fractional second";
    return true;
  }
  for (size_t i = 0; i < 10 - nbytes; ++i) n *= 10;
  *ns = static_cast<int>(n);
  return true;
}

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
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) return 4;
  if (value.substr(0, 3) == "GMT")
    return value.size() == 3 ? 3 : 3 + ParseSignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

std::string CannotParse(std::string_view layout, std::string_view value,
                        std::string_view value_elem, std::string_view layout_elem) {
  return "parsing time " + QuoteTimeText(value) + " as " + QuoteTimeText(layout) +
         ": cannot parse " + QuoteTimeText(value_elem) + " as " + QuoteTimeText(layout_elem);
}

std::string WithMessage(std::string_view value, const std::string& message) {
  return "parsing time " + QuoteTimeText(value) + message;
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
  std::string_view sign, hour, min, seconds = "00";
  size_t used = 0;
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
  if (!Atoi(hour, &hr) || !Atoi(min, &mm) || !Atoi(seconds, &ss)) return false;
  *offset = (hr * 60 + mm) * 60 + ss;
  if (sign[0] == '-') {
    *offset = -*offset;
  } else if (sign[0] != '+') {
    return false;
  }
  return true;
}

// The fields the text has given so far.
struct Fields {
  int64_t year = 0;
  int month = -1;
  int day = -1;
  int hour = 0;
  int min = 0;
  int sec = 0;
  int nsec = 0;
  bool am = false;
  bool pm = false;
  bool utc_zone = false;
  std::optional<int64_t> zone_offset;
  std::string zone_name;
};

// A reading in progress. Each element reader takes its element from the front of value and
// returns false when the text does not fit it; a field that fits but is out of range sets
// range_err instead.
struct Reading {
  std::string_view value;   // the text not read yet
  std::string_view layout;  // the layout after the element being read
  Fields fields;
  std::string range_err;
};

// "06" (69 to 99 are 19xx, the rest 20xx) and "2006".
bool ReadYear(Std std, Reading* r) {
  std::string_view& value = r->value;
  if (std == Std::kYear) {
    int64_t y = 0;
    if (value.size() < 2 || !Atoi(value.substr(0, 2), &y)) return false;
    value.remove_prefix(2);
    r->fields.year = y >= 69 ? y + 1900 : y + 2000;
    return true;
  }
  if (value.size() < 4 || !IsDigit(value, 0)) return false;
  const bool ok = Atoi(value.substr(0, 4), &r->fields.year);
  value.remove_prefix(4);
  return ok;
}

bool ReadMonth(Std std, Reading* r) {
  int index = 0;
  bool ok = false;
  switch (std) {
    case Std::kMonth:
    case Std::kLongMonth:
      ok = std == Std::kMonth ? Lookup(kShortMonths, &r->value, &index)
                              : Lookup(kLongMonths, &r->value, &index);
      r->fields.month = index + 1;
      return ok;
    default:
      ok = GetNum(&r->value, std == Std::kZeroMonth, &r->fields.month);
      if (ok && (r->fields.month <= 0 || r->fields.month > 12)) r->range_err = "month";
      return ok;
  }
}

// The weekday is read and checked against nothing.
bool ReadWeekDay(Std std, Reading* r) {
  int index = 0;
  return std == Std::kWeekDay ? Lookup(kShortDays, &r->value, &index)
                              : Lookup(kLongDays, &r->value, &index);
}

bool ReadDay(Std std, Reading* r) {
  if (std == Std::kUnderDay && !r->value.empty() && r->value[0] == ' ') r->value.remove_prefix(1);
  // Any one- or two-digit day; checked against the month once everything is read.
  return GetNum(&r->value, std == Std::kZeroDay, &r->fields.day);
}

bool ReadHour(Std std, Reading* r) {
  int& hour = r->fields.hour;
  if (std == Std::kHour) {
    const bool ok = GetNum(&r->value, false, &hour);
    if (hour < 0 || hour >= 24) r->range_err = "hour";
    return ok;
  }
  const bool ok = GetNum(&r->value, std == Std::kZeroHour12, &hour);
  if (hour < 0 || hour > 12) r->range_err = "hour";
  return ok;
}

bool ReadMinute(Std std, Reading* r) {
  const bool ok = GetNum(&r->value, std == Std::kZeroMinute, &r->fields.min);
  if (r->fields.min < 0 || r->fields.min >= 60) r->range_err = "minute";
  return ok;
}

bool ReadSecond(Std std, Reading* r) {
  std::string_view& value = r->value;
  // Without its digits the seconds field is missing: a fraction alone is no time of day.
  if (!GetNum(&value, std == Std::kZeroSecond, &r->fields.sec)) return false;
  if (r->fields.sec < 0 || r->fields.sec >= 60) {
    r->range_err = "second";
    return true;
  }
  // A fraction right after the seconds is read even when the layout shows none.
  if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigit(value, 1)) return true;
  const Std next = NextStdChunk(r->layout).std;
  if (next == Std::kFracSecond0 || next == Std::kFracSecond9) return true;
  size_t n = 2;
  while (n < value.size() && IsDigit(value, n)) ++n;
  const bool ok = ParseNanoseconds(value, n, &r->fields.nsec, &r->range_err);
  value.remove_prefix(n);
  return ok;
}

bool ReadAmPm(Std std, Reading* r) {
  if (r->value.size() < 2) return false;
  const std::string_view p = r->value.substr(0, 2);
  r->value.remove_prefix(2);
  const bool upper = std == Std::kPM;
  if (p == (upper ? "PM" : "pm")) {
    r->fields.pm = true;
  } else if (p == (upper ? "AM" : "am")) {
    r->fields.am = true;
  } else {
    return false;
  }
  return true;
}

bool ReadZoneName(Reading* r) {
  if (r->value.size() >= 3 && r->value.substr(0, 3) == "UTC") {
    r->fields.utc_zone = true;
    r->value.remove_prefix(3);
    return true;
  }
  const size_t n = ParseTimeZone(r->value);
  if (n == 0) return false;
  r->fields.zone_name = std::string(r->value.substr(0, n));
  r->value.remove_prefix(n);
  return true;
}

bool ReadNumericZone(Std std, Reading* r) {
  int64_t offset = 0;
  bool utc = false;
  if (!ParseNumericZone(std, &r->value, &utc, &offset)) return false;
  if (utc) {
    r->fields.utc_zone = true;
  } else {
    r->fields.zone_offset = offset;
  }
  return true;
}

bool ReadFraction(const Chunk& chunk, Reading* r) {
  std::string_view& value = r->value;
  size_t ndigit = 0;
  if (chunk.std == Std::kFracSecond0) {
    // The fixed fractions need exactly their number of digits.
    ndigit = 1 + static_cast<size_t>(chunk.frac_digits);
    if (value.size() < ndigit) return false;
  } else {
    if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigit(value, 1)) return true;  // absent
    size_t i = 0;
    while (i < 9 && i + 1 < value.size() && IsDigit(value, i + 1)) ++i;
    ndigit = 1 + i;
  }
  const bool ok = ParseNanoseconds(value, ndigit, &r->fields.nsec, &r->range_err);
  value.remove_prefix(ndigit);
  return ok;
}

bool ReadElement(const Chunk& chunk, Reading* r) {
  switch (chunk.std) {
    case Std::kYear:
    case Std::kLongYear:
      return ReadYear(chunk.std, r);
    case Std::kMonth:
    case Std::kLongMonth:
    case Std::kNumMonth:
    case Std::kZeroMonth:
      return ReadMonth(chunk.std, r);
    case Std::kWeekDay:
    case Std::kLongWeekDay:
      return ReadWeekDay(chunk.std, r);
    case Std::kDay:
    case Std::kUnderDay:
    case Std::kZeroDay:
      return ReadDay(chunk.std, r);
    case Std::kHour:
    case Std::kHour12:
    case Std::kZeroHour12:
      return ReadHour(chunk.std, r);
    case Std::kMinute:
    case Std::kZeroMinute:
      return ReadMinute(chunk.std, r);
    case Std::kSecond:
    case Std::kZeroSecond:
      return ReadSecond(chunk.std, r);
    case Std::kPM:
    case Std::kpm:
      return ReadAmPm(chunk.std, r);
    case Std::kTZ:
      return ReadZoneName(r);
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
      return ReadNumericZone(chunk.std, r);
    case Std::kFracSecond0:
    case Std::kFracSecond9:
      return ReadFraction(chunk, r);
    case Std::kNone:
      break;
  }
  return true;
}

// Reads the whole text element by element, the literal text between elements included.
platform::Result<Fields> ReadElements(std::string_view alayout, std::string_view avalue) {
  Reading r;
  r.value = avalue;
  r.layout = alayout;
  for (;;) {
    const Chunk chunk = NextStdChunk(r.layout);
    const std::string_view stdstr = r.layout.substr(
        chunk.prefix.size(), r.layout.size() - chunk.prefix.size() - chunk.suffix.size());
    if (!Skip(&r.value, chunk.prefix)) {
      return platform::Error{CannotParse(alayout, avalue, r.value, chunk.prefix)};
    }
    if (chunk.std == Std::kNone) {
      if (r.value.empty()) return r.fields;
      return platform::Error{WithMessage(avalue, ": extra text: " + QuoteTimeText(r.value))};
    }
    r.layout = chunk.suffix;
    const bool ok = ReadElement(chunk, &r);
    if (!r.range_err.empty()) {
      return platform::Error{WithMessage(avalue, ": " + r.range_err + " out of range")};
    }
    if (!ok) return platform::Error{CannotParse(alayout, avalue, r.value, stdstr)};
  }
}

// The 12-hour clock made 24-hour, a missing month or day made 1, and the day checked against
// its month.
platform::Result<Fields> CompleteDate(std::string_view avalue, Fields f) {
  if (f.pm && f.hour < 12) {
    f.hour += 12;
  } else if (f.am && f.hour == 12) {
    f.hour = 0;
  }
  if (f.month < 0) f.month = 1;
  if (f.day < 0) f.day = 1;
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) {
    return platform::Error{WithMessage(avalue, ": day out of range")};
  }
  return f;
}

Time DateIn(const Fields& f, Time::Loc loc, int offset = 0, const std::string& name = "") {
  return Time::Date(f.year, f.month, f.day, f.hour, f.min, f.sec, f.nsec, loc, offset, name);
}

// A zone abbreviation the host zone knows takes the host zone's offset for it; others read as
// offset zero, except GMT+h / GMT-h.
Time InNamedZone(const Fields& f) {
  const Time wall = DateIn(f, Time::Loc::kUTC);
  int offset = 0;
  if (LocalLookupName(f.zone_name, wall.UnixSec(), &offset)) {
    return wall.Add(std::chrono::seconds(-offset)).In(Time::Loc::kLocal);
  }
  if (f.zone_name.size() > 3 && f.zone_name.substr(0, 3) == "GMT") {
    int64_t hours = 0;
    Atoi(std::string_view(f.zone_name).substr(3), &hours);
    offset = static_cast<int>(hours * 3600);
  }
  return DateIn(f, Time::Loc::kFixed, offset, f.zone_name);
}

// The instant the fields name, in the zone the text gave, else in default_zone.
Time PlaceInZone(const Fields& f, DefaultZone default_zone) {
  if (f.utc_zone) return DateIn(f, Time::Loc::kUTC);
  if (f.zone_offset) {
    const int offset = static_cast<int>(*f.zone_offset);
    const Time t = DateIn(f, Time::Loc::kFixed, offset, f.zone_name);
    // An offset the host zone has at that instant is shown as the host zone.
    const ZoneAt local = LocalZoneAt(t.UnixSec());
    const bool host = local.offset == offset && (f.zone_name.empty() || local.name == f.zone_name);
    return host ? t.In(Time::Loc::kLocal) : t;
  }
  if (!f.zone_name.empty()) return InNamedZone(f);
  return DateIn(f, default_zone == DefaultZone::kLocal ? Time::Loc::kLocal : Time::Loc::kUTC);
}

}  // namespace

// The steps are those of Go's time.parse (time/format.go), so the two read side by side: the
// loop over nextStdChunk with one reader per case of its switch (ReadElements), then the
// 12-hour clock and the day check (CompleteDate), then the zone (PlaceInZone).
platform::Result<Time> ParseTime(const std::string& layout, const std::string& text,
                                 DefaultZone default_zone) {
  platform::Result<Fields> read = ReadElements(layout, text);
  if (!read) return platform::Error{read.error()};
  const platform::Result<Fields> date = CompleteDate(text, std::move(read).value());
  if (!date) return platform::Error{date.error()};
  return PlaceInZone(*date, default_zone);
}

}  // namespace metrics
