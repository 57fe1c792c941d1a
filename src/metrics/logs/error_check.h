// error_check: lines of a log that hold a word and whose stamp lies in the last `duration`,
// searched here or, for the SIP load balancers from the Salt master, on the master balancer.
// The pattern "6xx" counts SIP 6xx answers and tells how many each destination produced.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsErrorCheck {
  std::string LogName{};
  std::string GrepText{};
  std::string Duration{};
  std::string TimeFormat{};
  std::string SearchNode{};
  std::string Component{};
};

class errorCheck final : public Metric {
 public:
  errorCheck(Test test, paramsErrorCheck params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  // The shell line to run; nothing when the master balancer's address is unknown (logged).
  std::optional<std::string> SearchLine(bool six_xx) const;

  helpers::GaugeVec* errors_count_ = nullptr;
  TestIdentity test_;
  paramsErrorCheck params_;
};
std::unique_ptr<Metric> NewErrorCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& ErrorCheckDoc();

// The destination of a log line: the value of its first "IP=" field, or "".
std::string parseIPattr(const std::string& line);
// "addr:count;" for every entry, in address order ("" for none).
std::string mapToString(const std::map<std::string, int64_t>& counts);

}  // namespace metrics
