// sipsak_check: sipsak_up is 1 when a SIP server answers sipsak's request with 200 OK.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsSipsakCheck {
  std::string RemoteServer{};
  std::string Component{};
};

class SipsakCheck final : public Metric {
 public:
  SipsakCheck(Test test, paramsSipsakCheck params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* sipsak_up_ = nullptr;
  TestIdentity test_;
  paramsSipsakCheck params_;
};
std::unique_ptr<Metric> NewSipsakCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& SipsakCheckDoc();

}  // namespace metrics
