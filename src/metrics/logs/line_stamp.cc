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

bool ParseBracketOrFirstField(const std::string& layout, const StampText& stamp, Time* out,
                              std::string* err) {
  if (!stamp.bracketed) return ParseTime(layout, stamp.text, DefaultZone::kUTC, out, err);
  if (!ParseTime(layout, stamp.text, DefaultZone::kLocal, out, err)) return false;
  *out = out->AddYears(Time::Now().Year());
  return true;
}

}  // namespace metrics
