// The check contract: a configured test becomes a check object through metricsFactories.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "helpers/gauge_holder.h"
#include "platform/result.h"
#include "platform/text/textutil.h"

namespace metrics {

// The text helpers the checks share.
using platform::Contains;
using platform::Fields;
using platform::ForEachLine;
using platform::ForEachPiece;
using platform::ScanLines;
using platform::SplitAll;
using platform::TrimSpace;

struct Test {
  std::string Name;
  std::string Description;
  int64_t Freq = 0;
  std::string Type;
  YAML::Node Params;    // as read from the file; checks keep their decoded record beside it
  int64_t Timeout = 0;  // seconds a run's commands may take; 0: no limit
};

// What a check keeps of its test once the params are decoded: the two labels its series and
// log entries carry. Not the params node: it shares its memory with the whole document it was
// read from. Not the rest of the entry either: with thousands of tests every byte counts.
struct TestIdentity {
  std::string Name;
  std::string Type;
};
inline TestIdentity IdentityOf(Test test) { return {std::move(test.Name), std::move(test.Type)}; }

using TickerTime = std::chrono::system_clock::time_point;

class Metric {
 public:
  virtual ~Metric() = default;
  // Builds what the check needs before it can run, such as a client from its settings file,
  // without contacting any server, logging or ending the process; fails with the error's text
  // when it cannot. Called once, before Init; a check that Init finds unprepared logs the error
  // as a fatal entry there. Checks with nothing to build keep this.
  virtual platform::Result<void> Prepare() { return {}; }
  // Creates or fetches the check's gauge vectors.
  virtual void Init(const std::string& subsystem, const std::string& name_space) = 0;
  // One measurement; every outcome is a gauge value or a log entry.
  virtual void Run(TickerTime tick) = 0;
  virtual std::map<std::string, helpers::GaugeVec*> Values() const = 0;
};

}  // namespace metrics
