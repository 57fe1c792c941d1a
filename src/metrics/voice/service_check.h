// service_check: service_up is 1 when the host's service manager reports the service running.
// Asterisk on a recorder host is left to container_status when it runs in a container.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsServiceCheck {
  std::string ServiceName{};
  std::string Component{};
};

class serviceCheck final : public Metric {
 public:
  serviceCheck(Test test, paramsServiceCheck params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  // False when the pillar says the service is not this check's business this run.
  bool ServiceIsOurs();

  helpers::GaugeVec* service_up_ = nullptr;
  helpers::GaugeVec* salt_pillar_container_enabled_query_succeeded_ = nullptr;
  TestIdentity test_;
  paramsServiceCheck params_;
};
std::unique_ptr<Metric> NewServiceCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& ServiceCheckDoc();

}  // namespace metrics
