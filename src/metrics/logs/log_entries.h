// The log entries the log checks share.
#pragma once

#include <chrono>
#include <string>

#include "metrics/logs/run_window.h"

namespace metrics {

// Reads `duration`; on failure logs "Unable to parse duration" and returns false.
bool ReadSpanOrLog(const std::string& name, const std::string& type, const std::string& text,
                   std::chrono::nanoseconds* out);
void LogTimeWindow(const std::string& name, const std::string& type, const RunWindow& window,
                   std::chrono::nanoseconds span);
void LogUnableToParseTime(const std::string& name, const std::string& type, const std::string& err,
                          const std::string& log_time, const std::string& time_format);

}  // namespace metrics
