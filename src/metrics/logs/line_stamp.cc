#include "metrics/logs/line_stamp.h"

#include "platform/gotime/layout.h"
#include "platform/text/textutil.h"

namespace metrics {

using platform::TrimSpace;

StampText BracketOrFirstFieldStamp(const std::string& line) {
  if (!line.empty() && line[0] == '[') {
    const size_t close = line.find(']', 1);
    return {line.substr(1, close == std::string::npos ? std::string::npos : close - 1), true};
  }
  return {line.substr(0, line.find(' ')), false};
}

std::string FirstFieldStamp(const std::string& line) {
  const std::string trimmed = TrimSpace(line);
  return trimmed.substr(0, trimmed.find(' '));
}

platform::Result<Time> ParseBracketOrFirstField(const std::string& layout, const StampText& stamp) {
  if (!stamp.bracketed) return ParseTime(layout, stamp.text, DefaultZone::kUTC);
  platform::Result<Time> read = ParseTime(layout, stamp.text, DefaultZone::kLocal);
  // Layouts without a year read as year 0 and land in this one; a stamp that carries its year
  // (RFC 3339) keeps it, or it would land two thousand years ahead of every window.
  if (!read || read->Year() != 0) return read;
  return read->AddYears(Time::Now().Year());
}

}  // namespace metrics
