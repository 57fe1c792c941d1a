// The elements of Go's reference-time notation ("Jan _2 15:04:05") and the tokenizer that finds
// them in a layout.
#pragma once

#include <string_view>

namespace metrics {

// The kinds of element, named after Go's std constants (stdLongMonth is kLongMonth).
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

// A layout cut at its first element: the literal text before it, the element, the rest.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  int frac_digits = 0;  // of kFracSecond0 and kFracSecond9
  std::string_view suffix;
};

// The next element of a layout; std is kNone and prefix the whole layout when it has none.
Chunk NextStdChunk(std::string_view layout);

}  // namespace metrics
