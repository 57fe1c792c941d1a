// disk_partition_usage_check: flags a file system (one named, or any) above 60 and 75 percent.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsDiskPartitionUsageCheck {
  std::string DiskName{};
  std::string Component{};
};

class diskPartitionUsageCheck final : public Metric {
 public:
  diskPartitionUsageCheck(Test test, paramsDiskPartitionUsageCheck params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* diskusage_above_60_ = nullptr;
  helpers::GaugeVec* diskusage_above_75_ = nullptr;
  TestIdentity test_;
  paramsDiskPartitionUsageCheck params_;
};
std::unique_ptr<Metric> NewDiskPartitionUsageCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& DiskPartitionUsageCheckDoc();

}  // namespace metrics
