// process_check: process_up is 1 when pgrep matches any process, else 0.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsProcessCheck {
  std::string ProcessName{};
  std::string Component{};
};

class processCheck final : public Metric {
 public:
  processCheck(Test test, paramsProcessCheck params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* process_up_ = nullptr;
  TestIdentity test_;
  paramsProcessCheck params_;
};
std::unique_ptr<Metric> NewProcessCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& ProcessCheckDoc();

}  // namespace metrics
