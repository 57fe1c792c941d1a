// file_dir_exist: 1 unless the path is reported as not existing.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsFileDirExists {
  std::string Component{};
  std::string Name{};
};

class FileDirExists final : public Metric {
 public:
  FileDirExists(Test test, paramsFileDirExists params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* file_dir_exist_ = nullptr;
  TestIdentity test_;
  paramsFileDirExists params_;
};
std::unique_ptr<Metric> NewFileDirExists(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& FileDirExistsDoc();

}  // namespace metrics
