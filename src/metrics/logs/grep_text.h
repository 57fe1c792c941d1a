// grep_text: lines of one log file that match a pattern and whose stamp lies in the last
// `duration` before the run.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsGrepText {
  std::string LogName{};
  std::string GrepText{};
  std::string Duration{};
  std::string TimeFormat{};
  std::string Component{};
};

class GrepText final : public Metric {
 public:
  GrepText(Test test, paramsGrepText params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* lines_counted_ = nullptr;
  TestIdentity test_;
  paramsGrepText params_;
};
std::unique_ptr<Metric> NewGrepText(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& GrepTextDoc();

}  // namespace metrics
