// vpn_check: whether the IPsec tunnels and the BGP daemon are up, as their status files say
// ("0" is up).
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"
#include "platform/seam.h"

namespace metrics {

struct paramsVpnStatusCheck {
  std::string Component{};
};

// Where the tunnel and routing daemons write their status.
struct VpnStatusFiles {
  std::string ipsec{"/tmp/ipsecstatus"};
  std::string bgpd{"/tmp/bgpdstatus"};
};

class vpnStatusCheck final : public Metric {
 public:
  vpnStatusCheck(Test test, paramsVpnStatusCheck params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* ipsec_status_ = nullptr;
  helpers::GaugeVec* bgpd_status_ = nullptr;
  TestIdentity test_;
  paramsVpnStatusCheck params_;
};
std::unique_ptr<Metric> NewVpnStatusCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& VpnStatusCheckDoc();

platform::Seam<VpnStatusFiles>& VpnStatusFilesSeam();
// Points every vpn_check at other status files while alive, so tests never touch the real
// ones. Not for use while checks run.
class ScopedVpnStatusFilesForTest : public platform::Seam<VpnStatusFiles>::Scoped {
 public:
  explicit ScopedVpnStatusFilesForTest(VpnStatusFiles files)
      : Scoped(VpnStatusFilesSeam(), std::move(files)) {}
};

}  // namespace metrics
