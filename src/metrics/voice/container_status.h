// container_status: cont_status is 1 when Docker reports the container running (or restarting)
// and Asterisk shows in the Asterisk container's process list; only on container hosts.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsContainerStatus {
  std::string ContainerName{};
  std::string PillarAttrName{};
  std::string Component{};
};

class ContainerStatus final : public Metric {
 public:
  ContainerStatus(Test test, paramsContainerStatus params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* cont_status_ = nullptr;
  TestIdentity test_;
  paramsContainerStatus params_;
};
std::unique_ptr<Metric> NewContainerStatus(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& ContainerStatusDoc();

}  // namespace metrics
