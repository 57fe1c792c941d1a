// aws_dx_status: whether a BGP peer is up on the virtual interface of each of the host's (up to
// two) Direct Connect connections, as the Salt pillar names them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"
#include "platform/aws/directconnect.h"
#include "platform/result.h"

namespace metrics {

struct paramsAwsDirectConnect {
  std::string Component{};
  int64_t Connections = 0;  // accepted for compatibility; has no effect
};

class AwsDirectConnect final : public Metric {
 public:
  AwsDirectConnect(Test test, paramsAwsDirectConnect params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* dx1_status_ = nullptr;
  helpers::GaugeVec* dx2_status_ = nullptr;
  TestIdentity test_;
  paramsAwsDirectConnect params_;
};
std::unique_ptr<Metric> NewAwsDirectConnectStatus(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& AwsDirectConnectDoc();

// Loads the AWS configuration for region and asks about one virtual interface: the BGP state
// (1 when a peer is "up"), none when the API returned no virtual interface, or the error text.
platform::Result<std::optional<int64_t>> GetVIFDetails(const std::string& region,
                                                       const std::string& dc_id,
                                                       const std::string& vif_id);
// The lookup itself, against any object that answers DescribeVirtualInterfaces.
platform::Result<std::optional<int64_t>> GetVIFDetailsFrom(
    helpers::aws::DescribeVirtualInterfacesAPI& api, const std::string& region,
    const std::string& dc_id, const std::string& vif_id);

platform::Result<helpers::aws::DescribeVirtualInterfacesOutput> GetVirtualInterfacesInfo(
    helpers::aws::DescribeVirtualInterfacesAPI& api,
    const helpers::aws::DescribeVirtualInterfacesInput& input);

}  // namespace metrics
