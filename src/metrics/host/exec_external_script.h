// exec_external_script: publishes a local script's result, its exit status (shell scripts) or
// the integer it prints (names holding ".py", run by python).
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsExecExternalScript {
  std::string ScriptName{};
  std::string ScriptDir{};
  std::string Component{};
};

class execExternalScript final : public Metric {
 public:
  execExternalScript(Test test, paramsExecExternalScript params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  int64_t RunShellScript() const;
  int64_t RunPythonScript() const;

  helpers::GaugeVec* script_retcode_ = nullptr;
  TestIdentity test_;
  paramsExecExternalScript params_;
};
std::unique_ptr<Metric> NewExecExternalScript(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& ExecExternalScriptDoc();

}  // namespace metrics
