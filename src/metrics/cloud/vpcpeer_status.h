// vpcpeer_status: whether the environment's VPC peering connection (Name tag = environment
// prefix) is in an acceptable state; 2 when the pillar cannot say whether the host is peered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"
#include "platform/aws/ec2.h"
#include "platform/result.h"

namespace metrics {

struct paramsVpcpeerStatus {
  std::string Component{};
};

struct vpcPeerInfo {
  std::string conn_id;
  std::string requestor_vpc;
  std::string acceptor_vpc;
  std::string status;  // empty when the answer carried none: never an acceptable state
  std::vector<std::string> tag_set;
};

class VpcpeerStatus final : public Metric {
 public:
  VpcpeerStatus(Test test, paramsVpcpeerStatus params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* vpcpeer_up_ = nullptr;
  TestIdentity test_;
  paramsVpcpeerStatus params_;
};
std::unique_ptr<Metric> NewVpcpeerStatus(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& VpcpeerStatusDoc();

// RUN_PEERING_MONITOR=true (any case) in /etc/environment.
bool checkPeerMonitoringEnabled();

// Loads the AWS configuration for region and reads the peering connection named env: its
// details, none when no connection has the name, or the error text.
platform::Result<std::optional<vpcPeerInfo>> queryVpcPeeringDetails(const std::string& region,
                                                                    const std::string& env);
// The lookup itself, against any object that answers DescribeVpcPeeringConnections.
platform::Result<std::optional<vpcPeerInfo>> queryVpcPeeringDetailsFrom(
    helpers::aws::EC2DescribeVpcPeeringConnectionsAPI& api, const std::string& region,
    const std::string& env);

platform::Result<helpers::aws::DescribeVpcPeeringConnectionsOutput> GetVpcPeeringConnectionInfo(
    helpers::aws::EC2DescribeVpcPeeringConnectionsAPI& api,
    const helpers::aws::DescribeVpcPeeringConnectionsInput& input);

}  // namespace metrics
