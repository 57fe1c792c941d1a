// opensipslb_status: how many recorder destinations the SIP load balancer lists as enabled
// and as disabled.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsOpensipslbStatus {
  std::string Component{};
};

class OpensipslbStatus final : public Metric {
 public:
  OpensipslbStatus(Test test, paramsOpensipslbStatus params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* enabledtovrels_count_ = nullptr;
  helpers::GaugeVec* disabledtovrels_count_ = nullptr;
  TestIdentity test_;
  paramsOpensipslbStatus params_;
};
std::unique_ptr<Metric> NewOpensipslbStatus(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& OpensipslbStatusDoc();

}  // namespace metrics
