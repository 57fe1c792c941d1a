#include "platform/gotime/layout_chunk.h"

#include <optional>
#include <utility>

namespace metrics {
namespace {

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool Has(std::string_view s, size_t i, std::string_view what) {
  return s.substr(i, what.size()) == what;
}

// A layout element found at some position: its kind and the bytes [begin, end) it takes.
struct Element {
  Std std = Std::kNone;
  size_t begin = 0;
  size_t end = 0;
  int frac_digits = 0;
};

Element At(size_t i, Std std, size_t len) { return {std, i, i + len, 0}; }

// "January", "Monday", "MST", and "Jan" or "Mon" unless a lower-case letter follows.
std::optional<Element> NameAt(std::string_view layout, size_t i) {
  if (Has(layout, i, "Jan")) {
    if (Has(layout, i, "January")) return At(i, Std::kLongMonth, 7);
    if (!StartsWithLower(layout.substr(i + 3))) return At(i, Std::kMonth, 3);
  }
  if (Has(layout, i, "Mon")) {
    if (Has(layout, i, "Monday")) return At(i, Std::kLongWeekDay, 6);
    if (!StartsWithLower(layout.substr(i + 3))) return At(i, Std::kWeekDay, 3);
  }
  if (Has(layout, i, "MST")) return At(i, Std::kTZ, 3);
  return std::nullopt;
}

// "01".."06" (zero-padded month, day, 12-hour hour, minute, second; two-digit year), "1",
// "15", "2", "2006", "_2", "3", "4", "5".
std::optional<Element> NumberAt(std::string_view layout, size_t i) {
  const char next = i + 1 < layout.size() ? layout[i + 1] : '\0';
  switch (layout[i]) {
    case '0':
      if (next >= '1' && next <= '6') {
        static constexpr Std kZero[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
        return At(i, kZero[next - '1'], 2);
      }
      return std::nullopt;
    case '1':
      return next == '5' ? At(i, Std::kHour, 2) : At(i, Std::kNumMonth, 1);
    case '2':
      return Has(layout, i, "2006") ? At(i, Std::kLongYear, 4) : At(i, Std::kDay, 1);
    case '_':
      if (next != '2') return std::nullopt;
      // In "_2006" the underscore is literal text before the year.
      if (Has(layout, i + 1, "2006")) return At(i + 1, Std::kLongYear, 4);
      return At(i, Std::kUnderDay, 2);
    case '3':
      return At(i, Std::kHour12, 1);
    case '4':
      return At(i, Std::kMinute, 1);
    case '5':
      return At(i, Std::kSecond, 1);
    default:
      return std::nullopt;
  }
}

// The numeric zones; where one form begins another, the longer comes first.
constexpr std::pair<std::string_view, Std> kNumericZones[] = {
    {"-070000", Std::kNumSecondsTz},
    {"-07:00:00", Std::kNumColonSecondsTZ},
    {"-0700", Std::kNumTZ},
    {"-07:00", Std::kNumColonTZ},
    {"-07", Std::kNumShortTZ},
    {"Z070000", Std::kISO8601SecondsTZ},
    {"Z07:00:00", Std::kISO8601ColonSecondsTZ},
    {"Z0700", Std::kISO8601TZ},
    {"Z07:00", Std::kISO8601ColonTZ},
    {"Z07", Std::kISO8601ShortTZ},
};

std::optional<Element> NumericZoneAt(std::string_view layout, size_t i) {
  for (const auto& [form, std] : kNumericZones) {
    if (Has(layout, i, form)) return At(i, std, form.size());
  }
  return std::nullopt;
}

// ".000" or ".999" (or with a comma): a fraction of a second with that many digits, fixed or
// with trailing zeros dropped. Only a run of digits that ends there is a fraction.
std::optional<Element> FractionAt(std::string_view layout, size_t i) {
  const char ch = i + 1 < layout.size() ? layout[i + 1] : '\0';
  if (ch != '0' && ch != '9') return std::nullopt;
  size_t j = i + 1;
  while (j < layout.size() && layout[j] == ch) ++j;
  if (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') return std::nullopt;
  Element e = At(i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i);
  e.frac_digits = static_cast<int>(j - (i + 1));
  return e;
}

std::optional<Element> ElementAt(std::string_view layout, size_t i) {
  switch (layout[i]) {
    case 'J':
    case 'M':
      return NameAt(layout, i);
    case '0':
    case '1':
    case '2':
    case '_':
    case '3':
    case '4':
    case '5':
      return NumberAt(layout, i);
    case 'P':
      if (Has(layout, i, "PM")) return At(i, Std::kPM, 2);
      return std::nullopt;
    case 'p':
      if (Has(layout, i, "pm")) return At(i, Std::kpm, 2);
      return std::nullopt;
    case '-':
    case 'Z':
      return NumericZoneAt(layout, i);
    case '.':
    case ',':
      return FractionAt(layout, i);
    default:
      return std::nullopt;
  }
}

}  // namespace

// The cases are those of Go's nextStdChunk (time/format.go) in its order, so the two read side
// by side.
Chunk NextStdChunk(std::string_view layout) {
  for (size_t i = 0; i < layout.size(); ++i) {
    if (const std::optional<Element> e = ElementAt(layout, i)) {
      return Chunk{layout.substr(0, e->begin), e->std, e->frac_digits, layout.substr(e->end)};
    }
  }
  return Chunk{layout, Std::kNone, 0, {}};
}

}  // namespace metrics
