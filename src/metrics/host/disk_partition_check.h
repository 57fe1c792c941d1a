// disk_partition_check: the Use% that `df -h` shows for one file system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsDiskPartitionCheck {
  std::string DiskName{};
  std::string Component{};
};

class diskPartitionCheck final : public Metric {
 public:
  diskPartitionCheck(Test test, paramsDiskPartitionCheck params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* disk_capacity_ = nullptr;
  TestIdentity test_;
  paramsDiskPartitionCheck params_;
};
std::unique_ptr<Metric> NewDiskPartitionCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& DiskPartitionCheckDoc();

// The shell line printing, one per line, the Use% figure (without "%") of every `df -h` line
// that holds disk_name as a whole word.
std::string DiskUsagePipeline(const std::string& disk_name);

// The use percentage the pipeline printed for disk_name: every figure joined into one number
// (line breaks dropped), 0 when the pipeline failed or printed nothing.
double DiskUsageOf(const std::string& disk_name);

// The white-space separated fields of each `df -h` line after the header that has at least
// six of them (file system, size, used, avail, use%, mount point).
std::vector<std::vector<std::string>> DfRows(const std::string& df_output);

}  // namespace metrics
