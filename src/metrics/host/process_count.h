// process_count: how many pgrep matches carry "-D" on their command line.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsProcessCount {
  std::string Process{};
  std::string Component{};
};

class ProcessCount final : public Metric {
 public:
  ProcessCount(Test test, paramsProcessCount params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* count_ = nullptr;
  TestIdentity test_;
  paramsProcessCount params_;
};
std::unique_ptr<Metric> NewProcessCount(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& ProcessCountDoc();

}  // namespace metrics
