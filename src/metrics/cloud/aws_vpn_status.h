// aws_vpn_status: state and BGP route counts of the two tunnels of the environment's AWS
// site-to-site VPN connection (found by its Name tag "<env>-vpn-1").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"
#include "platform/aws/ec2.h"
#include "platform/result.h"

namespace metrics {

struct paramsAwsVpn {
  std::string Component{};
};

struct tunnelDetails {
  int64_t tunnel1_up = 0;
  int64_t tunnel2_up = 0;
  int64_t tunnel1_bgp_routes = 0;  // 0 unless both tunnels are up
  int64_t tunnel2_bgp_routes = 0;
};

class AwsVpn final : public Metric {
 public:
  AwsVpn(Test test, paramsAwsVpn params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* tunnel1_state_ = nullptr;
  helpers::GaugeVec* tunnel2_state_ = nullptr;
  helpers::GaugeVec* tunnel1_bgp_routes_ = nullptr;
  helpers::GaugeVec* tunnel2_bgp_routes_ = nullptr;
  TestIdentity test_;
  paramsAwsVpn params_;
};
std::unique_ptr<Metric> NewAwsVpnStatus(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& AwsVpnDoc();

// Loads the AWS configuration for region and reads the tunnels of "<env>-vpn-1": their details,
// none when no connection has the name, or the error text.
platform::Result<std::optional<tunnelDetails>> GetVpnDetails(const std::string& region,
                                                             const std::string& env);
// The lookup itself, against any object that answers DescribeVpnConnections.
platform::Result<std::optional<tunnelDetails>> GetVpnDetailsFrom(
    helpers::aws::EC2DescribeVpnConnectionsAPI& api, const std::string& region,
    const std::string& env);

platform::Result<helpers::aws::DescribeVpnConnectionsOutput> GetVPNConnectionInfo(
    helpers::aws::EC2DescribeVpnConnectionsAPI& api,
    const helpers::aws::DescribeVpnConnectionsInput& input);

// The integer captured by group index of pattern's first match in input; 0 when nothing
// matches or the capture is not a decimal integer. Group names may repeat.
int64_t ExtractFromPattern(const std::string& input, const std::string& pattern, int index);

}  // namespace metrics
