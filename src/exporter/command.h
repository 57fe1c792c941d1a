// The run action: logging, configuration, one scheduled task per test, then "/metrics".
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "metrics/metrics.h"

namespace exporter {

struct Options {
  bool debug = false;
  std::string config;
  std::string name_space = "korrin_exporter";
  std::string listen_address = ":2112";
  std::string web_config_file;  // TLS and basic authentication; empty: plain HTTP
};

// Wraps a check's Run so that nothing it throws escapes: the failure is logged with the test's
// name and the test keeps its schedule.
std::function<void(std::chrono::system_clock::time_point)> GuardedRun(metrics::Metric* check,
                                                                      const metrics::Test& test);

// Returns only when the metrics server cannot serve (the process then ends with status 0);
// start-up failures are fatal entries.
void Run(const Options& options);

// Largest freq, in seconds, whose period in nanoseconds fits a signed 64-bit integer.
constexpr long long kMaxFreqSeconds = 9223372036LL;

}  // namespace exporter
