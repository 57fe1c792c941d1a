// ping_eip_status: 1 when the Elastic IP ping status file's first line is exactly REACHABLE.
// Logs through the default logger, so its debug entries stay silent and never reach syslog.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsPingEipStatus {
  std::string Component{};
  std::string Filepath{};
};

class PingEipStatus final : public Metric {
 public:
  PingEipStatus(Test test, paramsPingEipStatus params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* ping_eip_status_ = nullptr;
  TestIdentity test_;
  paramsPingEipStatus params_;
};
std::unique_ptr<Metric> NewPingEipStatus(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& PingEipStatusDoc();

}  // namespace metrics
