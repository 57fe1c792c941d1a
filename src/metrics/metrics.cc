#include "metrics/metrics.h"

#include "metrics/host/process_check.h"
#include "metrics/host/process_count.h"
#include "metrics/host/process_cpu_mem.h"
#include "metrics/logs/call_events_missed.h"
#include "metrics/logs/error_check.h"
#include "metrics/logs/grep_text.h"

namespace metrics {

const std::map<std::string, Factory>& metricsFactories() {
  static const std::map<std::string, Factory> factories = {
      {"process_check", NewProcessCheck},
      {"process_count", NewProcessCount},
      {"process_cpu_mem", NewProcessCpuMemUsage},
      {"grep_text", NewGrepText},
      {"error_check", NewErrorCheck},
      {"call_events_missed", NewCallEventsMissed},
  };
  return factories;
}

std::unique_ptr<Metric> TypedMetric(const Test& test) {
  const auto& factories = metricsFactories();
  const auto it = factories.find(test.Type);
  if (it == factories.end()) return nullptr;
  return it->second(test);
}

}  // namespace metrics
