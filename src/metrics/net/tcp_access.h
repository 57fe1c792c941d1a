// tcp_access: tcp_access is 1 when a TCP connection to `host` opens within `timeout` seconds
// (no limit of our own when 0), else 0. Creates its gauge itself and logs through the default
// logger, so its entries never reach syslog.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsTCPAccess {
  std::string Host{};
  int64_t Timeout{};
};

class TCPAccess final : public Metric {
 public:
  TCPAccess(Test test, paramsTCPAccess params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* tcp_access_ = nullptr;
  TestIdentity test_;
  paramsTCPAccess params_;
};
std::unique_ptr<Metric> NewTCPAccess(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& TCPAccessDoc();

}  // namespace metrics
