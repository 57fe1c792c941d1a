// The check contract: a configured test becomes a check object through metricsFactories.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "helpers/registry.h"

namespace metrics {

struct Test {
  std::string Name;
  std::string Description;
  int64_t Freq = 0;
  std::string Type;
  YAML::Node Params;    // as read from the file; checks keep their decoded record beside it
  int64_t Timeout = 0;  // seconds a run's commands may take; 0: no limit
};

// What a check keeps of its test once the params are decoded. A params node shares its memory
// with the whole document it was read from, so keeping it would keep every test's tree alive.
inline Test WithoutParams(Test test) {
  test.Params.reset();  // rebinds this handle only; assigning would rewrite the shared node
  return test;
}

using TickerTime = std::chrono::system_clock::time_point;

class Metric {
 public:
  virtual ~Metric() = default;
  // Creates or fetches the check's gauge vectors.
  virtual void Init(const std::string& subsystem, const std::string& name_space) = 0;
  // One measurement; every outcome is a gauge value or a log entry.
  virtual void Run(TickerTime tick) = 0;
  virtual std::map<std::string, helpers::GaugeVec*> Values() const = 0;
};

}  // namespace metrics
