// asterisk_stats: active calls, calls processed and uptime of the recorder's Asterisk, read
// through its remote console on the host or inside the Asterisk container.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsAsteriskStats {
  std::string Component{};
};

// The unit counts of an uptime text such as "1 week, 2 days, 3 hours, 4 minutes, 5 seconds".
struct TimeAttributes {
  int64_t weeks{};
  int64_t days{};
  int64_t hours{};
  int64_t minutes{};
  int64_t seconds{};
};
TimeAttributes decodeTimeAttributes(const std::string& uptime_str);
// Whole seconds of an uptime text; a year count adds nothing.
int64_t getSeconds(const std::string& uptime_str);

class asteriskStats final : public Metric {
 public:
  asteriskStats(Test test, paramsAsteriskStats params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* activecalls_count_ = nullptr;
  helpers::GaugeVec* totalcalls_processed_ = nullptr;
  helpers::GaugeVec* asterisk_uptime_ = nullptr;
  TestIdentity test_;
  paramsAsteriskStats params_;
};
std::unique_ptr<Metric> NewAsteriskStats(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& AsteriskStatsDoc();

}  // namespace metrics
