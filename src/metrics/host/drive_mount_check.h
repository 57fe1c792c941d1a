// drive_mount_check: whether `df -h` lists a mount point.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsDriveMounted {
  std::string Component{};
  std::string Name{};
};

class DriveMounted final : public Metric {
 public:
  DriveMounted(Test test, paramsDriveMounted params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* drive_mounted_ = nullptr;
  TestIdentity test_;
  paramsDriveMounted params_;
};
std::unique_ptr<Metric> NewDriveMounted(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& DriveMountedDoc();

}  // namespace metrics
