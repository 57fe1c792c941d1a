// process_cpu_mem: %CPU, %MEM and resident size of a named process as top reports them.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsProcessCpuMemUsage {
  std::string ProcessName{};
  std::string Component{};
};

class processCpuMemUsage final : public Metric {
 public:
  processCpuMemUsage(Test test, paramsProcessCpuMemUsage params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* cpu_usage_ = nullptr;
  helpers::GaugeVec* memory_usage_ = nullptr;
  helpers::GaugeVec* memory_size_ = nullptr;
  TestIdentity test_;
  paramsProcessCpuMemUsage params_;
};
std::unique_ptr<Metric> NewProcessCpuMemUsage(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& ProcessCpuMemUsageDoc();

// One decoded `top -b` snapshot: RES text, %CPU, %MEM.
struct TopFigures {
  std::string res = "0";
  double cpu = 0;
  double mem = 0;
};
TopFigures DecodeTopSnapshot(const std::string& output);
// Adds a RES figure to the running memory sum kept as single-precision text; "" once either
// side is not a number.
std::string AddMemoryText(const std::string& sum, const std::string& res);

}  // namespace metrics
