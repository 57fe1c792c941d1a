// keepalived_status: 1 when the keepalived state file's first line is exactly MASTER or BACKUP.
// Logs through the default logger, so its debug entries stay silent and never reach syslog.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsKeepalivedStatus {
  std::string Component{};
  std::string Filepath{};
};

class KeepalivedStatus final : public Metric {
 public:
  KeepalivedStatus(Test test, paramsKeepalivedStatus params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* keepalived_status_ = nullptr;
  TestIdentity test_;
  paramsKeepalivedStatus params_;
};
std::unique_ptr<Metric> NewKeepalivedStatus(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& KeepalivedStatusDoc();

}  // namespace metrics
