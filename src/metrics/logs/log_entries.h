// What the log checks' runs share: the entries they write, and the steps that write them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/check_doc.h"
#include "metrics/logs/line_stamp.h"
#include "metrics/logs/run_window.h"
#include "metrics/metrics.h"
#include "platform/gotime/time.h"
#include "platform/result.h"

namespace metrics {

// The "Running test" entry a run opens with.
void LogRunningTest(const TestIdentity& test, TickerTime tick);
// The span a setting names; nothing, and an error entry with the parser's text (by default
// "Unable to parse duration"), when it names none.
std::optional<std::chrono::nanoseconds> ReadSpanOrLog(
    const TestIdentity& test, const std::string& text,
    const std::string& failure = "Unable to parse duration");
// How a run that counts the lines of a window starts: "Running test", then the span of
// `duration` (nothing when it has none: the run ends there).
std::optional<std::chrono::nanoseconds> StartWindowedRun(const TestIdentity& test, TickerTime tick,
                                                         const std::string& duration);
// The run's window [now - span, now], logged as "Time window".
RunWindow OpenRunWindow(const TestIdentity& test, std::chrono::nanoseconds span);

// The reference words for the `duration` that sets the window: what it is, and the whole entry
// for the checks whose run StartWindowedRun ends when it is not a span.
inline constexpr std::string_view kWindowDurationMeaning =
    "length of the window that ends at the run; a span: decimal numbers with units ns, us, ms, s, "
    "m, h (90s, 5m, 1h30m, 1.5h); 0 alone is the zero span";
inline constexpr ParamDoc kWindowDurationDoc{
    "duration", kWindowDurationMeaning,
    "not a span: \"Unable to parse duration\" and nothing is published"};

void LogTimeWindow(const TestIdentity& test, const RunWindow& window,
                   std::chrono::nanoseconds span);
void LogUnableToParseTime(const TestIdentity& test, const std::string& err,
                          const std::string& log_time, const std::string& time_format);

// Reads the stamps of one run's log lines with the test's time format (both must outlive it).
class LineStamps {
 public:
  LineStamps(const TestIdentity& test, const std::string& time_format);
  // The time of a stamp read in UTC when it lies in the window; nothing when it lies outside,
  // or when it does not read ("Unable to parse time", naming the stamp).
  std::optional<Time> InWindow(const RunWindow& window, const std::string& stamp) const;
  // Likewise for a stamp read by the bracket-or-first-field rule.
  std::optional<Time> InWindow(const RunWindow& window, const StampText& stamp) const;

 private:
  std::optional<Time> Within(const RunWindow& window, const platform::Result<Time>& read,
                             const std::string& stamp) const;

  const TestIdentity& test_;
  const std::string& time_format_;
  std::string layout_;
};

}  // namespace metrics
