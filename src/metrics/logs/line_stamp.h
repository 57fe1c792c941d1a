// Where a log line's time stamp is and how it is read.
#pragma once

#include <string>

#include "platform/gotime/time.h"
#include "platform/result.h"

namespace metrics {

// The stamp text of a log line: inside a leading "[...]", else before the first space.
struct StampText {
  std::string text;
  bool bracketed = false;
};
StampText BracketOrFirstFieldStamp(const std::string& line);
// The trimmed line's text before its first space.
std::string FirstFieldStamp(const std::string& line);

// Parses a log line's stamp by the bracket-or-first-field rule: bracketed stamps are read in
// the host zone, and those without a year (year 0) land in the current year; others are read
// in UTC.
platform::Result<Time> ParseBracketOrFirstField(const std::string& layout, const StampText& stamp);

}  // namespace metrics
