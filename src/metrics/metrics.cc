#include "metrics/metrics.h"

#include "metrics/host/process_check.h"
#include "metrics/host/process_count.h"
#include "metrics/host/process_cpu_mem.h"

namespace metrics {

const std::map<std::string, Factory>& metricsFactories() {
  static const std::map<std::string, Factory> factories = {
      {"process_check", NewProcessCheck},
      {"process_count", NewProcessCount},
      {"process_cpu_mem", NewProcessCpuMemUsage},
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
