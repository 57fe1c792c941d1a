/*
 * Writes the log entries that runs of log checks have in common and decides whether a line's stamp
 * falls in the run's window. The steps build on each other: the run reports itself and parses its
 * span, the span gives the window, and LineStamps then tests stamps against that window. Failures
 * to parse become an error entry plus an empty optional, so a caller has to test each result
 * before going on.
 */
#include "metrics/logs/log_entries.h"

#include "platform/gotime/duration.h"
#include "platform/gotime/layout.h"
#include "platform/log/log.h"

namespace metrics {

void LogRunningTest(const TestIdentity& test, TickerTime tick) {
  helpers::Logobj().Debug(
      "Running test",
      {{"name", test.Name}, {"type", test.Type}, {"tick", Time::FromSystemClock(tick).String()}});
}

std::optional<std::chrono::nanoseconds> ReadSpanOrLog(const TestIdentity& test,
                                                      const std::string& text,
                                                      const std::string& failure) {
  const platform::Result<std::chrono::nanoseconds> span = ParseDuration(text);
  if (span) return *span;
  helpers::Logobj().Error(failure,
                          {{"name", test.Name}, {"type", test.Type}, {"err", span.error()}});
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> StartWindowedRun(const TestIdentity& test, TickerTime tick,
                                                         const std::string& duration) {
  // The entry goes out before the span is parsed, so a run whose duration is unusable still shows
  // up as started.
  LogRunningTest(test, tick);
  return ReadSpanOrLog(test, duration);
}

RunWindow OpenRunWindow(const TestIdentity& test, std::chrono::nanoseconds span) {
  // A negative span puts start after end: with -5m, start lies five minutes ahead, and InTimeSpan
  // then applies its wrapped-window rule.
  RunWindow window = ComputeRunWindow(span);
  LogTimeWindow(test, window, span);
  return window;
}

void LogTimeWindow(const TestIdentity& test, const RunWindow& window,
                   std::chrono::nanoseconds span) {
  // The duration is the span asked for, not end minus start; end is a later clock reading, so the
  // two differ slightly.
  helpers::Logobj().Debug("Time window", {{"name", test.Name},
                                          {"type", test.Type},
                                          {"start", window.start.String()},
                                          {"duration", FormatDuration(span)},
                                          {"end", window.end.String()}});
}

void LogUnableToParseTime(const TestIdentity& test, const std::string& err,
                          const std::string& log_time, const std::string& time_format) {
  helpers::Logobj().Error("Unable to parse time", {{"name", test.Name},
                                                   {"type", test.Type},
                                                   {"err", err},
                                                   {"log_time", log_time},
                                                   {"timeFormat", time_format}});
}

// The format is turned into a layout once here, so each stamp costs only the parse; the format as
// configured is kept for the error entry.
LineStamps::LineStamps(const TestIdentity& test, const std::string& time_format)
    : test_(test), time_format_(time_format), layout_(LayoutFor(time_format)) {}

std::optional<Time> LineStamps::InWindow(const RunWindow& window, const std::string& stamp) const {
  return Within(window, ParseTime(layout_, stamp, DefaultZone::kUTC), stamp);
}

std::optional<Time> LineStamps::InWindow(const RunWindow& window, const StampText& stamp) const {
  return Within(window, ParseBracketOrFirstField(layout_, stamp), stamp.text);
}

std::optional<Time> LineStamps::Within(const RunWindow& window, const platform::Result<Time>& read,
                                       const std::string& stamp) const {
  // Both InWindow overloads end here. Only an unreadable stamp is logged; one outside the window
  // is an ordinary case and leaves no entry, though the caller gets nothing either way.
  if (!read) {
    LogUnableToParseTime(test_, read.error(), stamp, time_format_);
    return std::nullopt;
  }
  if (!InTimeSpan(window.start, window.end, *read)) return std::nullopt;
  return *read;
}

}  // namespace metrics
