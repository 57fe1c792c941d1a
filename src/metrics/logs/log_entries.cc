#include "metrics/logs/log_entries.h"

#include "platform/gotime/duration.h"
#include "platform/log/log.h"

namespace metrics {

bool ReadSpanOrLog(const std::string& name, const std::string& type, const std::string& text,
                   std::chrono::nanoseconds* out) {
  const platform::Result<std::chrono::nanoseconds> span = ParseDuration(text);
  if (span) {
    *out = *span;
    return true;
  }
  helpers::Logobj().Error("Unable to parse duration",
                          {{"name", name}, {"type", type}, {"err", span.error()}});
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
