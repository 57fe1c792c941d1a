/*
 * Turns the type name of a configured test into a check object. TypedMetric looks the name up in a
 * fixed table and passes the whole test to the factory it finds; the new object still has to go
 * through Prepare and Init before its first Run.
 */
#include "metrics/metrics.h"

#include "metrics/datastore/containerenabled_check.h"
#include "metrics/datastore/dbservice_check.h"
#include "metrics/datastore/rdsenabled_check.h"
#include "metrics/datastore/redis_query.h"
#include "metrics/host/process_check.h"
#include "metrics/host/process_count.h"
#include "metrics/host/process_cpu_mem.h"
#include "metrics/voice/asterisk_stats.h"
#include "metrics/voice/container_status.h"
#include "metrics/voice/opensipslb_status.h"
#include "metrics/voice/service_check.h"
#include "metrics/voice/sipsak_check.h"

namespace metrics {

const std::map<std::string, Factory>& metricsFactories() {
  // Built on the first call and shared afterwards; the language initialises a local static once,
  // even with concurrent callers.
  static const std::map<std::string, Factory> factories = {
      {"process_check", NewProcessCheck},
      {"process_count", NewProcessCount},
      {"process_cpu_mem", NewProcessCpuMemUsage},
      {"asterisk_stats", NewAsteriskStats},
      {"sipsak_check", NewSipsakCheck},
      {"opensipslb_status", NewOpensipslbStatus},
      {"service_check", NewServiceCheck},
      {"container_status", NewContainerStatus},
      {"containerenabled_check", NewContainerEnabledCheck},
      {"rdsenabled_check", NewRdsEnabledCheck},
      {"dbservice_check", NewDbServiceCheck},
      {"redis_query", NewRedisQuery},
  };
  return factories;
}

std::unique_ptr<Metric> TypedMetric(const Test& test) {
  const auto& factories = metricsFactories();
  const auto it = factories.find(test.Type);
  // The match is exact, including case. An unknown type gives null, so the caller must test the
  // pointer.
  if (it == factories.end()) return nullptr;
  return it->second(test);
}

}  // namespace metrics
