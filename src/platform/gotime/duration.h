// Spans of time written like "5m", "1h30m" or "-1.5h": reading and the text form logs show.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace metrics {

// Reads a signed sequence of number-unit pairs (units ns, us, µs, μs, ms, s, m, h; fractions
// allowed; "0" alone needs no unit). Spans beyond about 292 years are an error, and errors
// read like `time: invalid duration "5x"`.
platform::Result<std::chrono::nanoseconds> ParseDuration(const std::string& text);

// "5m0s", "1h30m0s", "250ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The input as the span and time-stamp error texts show it: in double quotes, with quote and
// backslash escaped and control and non-ASCII bytes written as \xHH, so an odd log line or
// setting reads the same in every log entry.
std::string QuoteTimeText(std::string_view s);

}  // namespace metrics
