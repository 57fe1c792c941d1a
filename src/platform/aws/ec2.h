// The two EC2 operations the cloud checks use, over the EC2 Query protocol (form-encoded POST,
// API version 2016-11-15, XML answers).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/aws/config.h"
#include "platform/result.h"

namespace helpers::aws {

// The filter's place in the vector, counted from 1, becomes its number in the request; Name and
// Values are percent-encoded when the body is built.
struct Filter {
  std::string Name;
  std::vector<std::string> Values;
};

// Plain strings: a key or value element absent from the answer reads as empty here, unlike the
// optional fields of the other types.
struct Tag {
  std::string Key;
  std::string Value;
};

struct VgwTelemetryEntry {
  std::optional<std::string> OutsideIpAddress;
  std::optional<std::string> Status;
  std::optional<std::string> StatusMessage;
  // Also nullopt when the text is not wholly an integer that fits 64 bits, so nullopt must not be
  // read as zero routes.
  std::optional<int64_t> AcceptedRouteCount;
};

struct VpnConnection {
  std::optional<std::string> VpnConnectionId;
  std::optional<std::string> State;
  std::vector<Tag> Tags;
  // One entry per telemetry item in the answer, in its order; empty when there are none.
  std::vector<VgwTelemetryEntry> VgwTelemetry;
};

// With no filters the request carries just the action and version.
struct DescribeVpnConnectionsInput {
  std::vector<Filter> Filters;
};

struct DescribeVpnConnectionsOutput {
  std::vector<VpnConnection> VpnConnections;
};

struct VpcPeeringConnectionVpcInfo {
  std::optional<std::string> VpcId;
  std::optional<std::string> OwnerId;
  std::optional<std::string> Region;
};

struct VpcPeeringConnectionStateReason {
  std::optional<std::string> Code;
  std::optional<std::string> Message;
};

// The nested parts are nullopt when their element is absent; when it is present, their own fields
// can still be nullopt.
struct VpcPeeringConnection {
  std::optional<std::string> VpcPeeringConnectionId;
  std::optional<VpcPeeringConnectionVpcInfo> AccepterVpcInfo;
  std::optional<VpcPeeringConnectionVpcInfo> RequesterVpcInfo;
  std::optional<VpcPeeringConnectionStateReason> Status;
  std::vector<Tag> Tags;
};

struct DescribeVpcPeeringConnectionsInput {
  std::vector<Filter> Filters;
};

struct DescribeVpcPeeringConnectionsOutput {
  std::vector<VpcPeeringConnection> VpcPeeringConnections;
};

// Anything that answers DescribeVpnConnections (the EC2 client, or a test's fake).
class EC2DescribeVpnConnectionsAPI {
 public:
  virtual ~EC2DescribeVpnConnectionsAPI() = default;
  virtual platform::Result<DescribeVpnConnectionsOutput> DescribeVpnConnections(
      const DescribeVpnConnectionsInput& input) = 0;
};

// Anything that answers DescribeVpcPeeringConnections.
class EC2DescribeVpcPeeringConnectionsAPI {
 public:
  virtual ~EC2DescribeVpcPeeringConnectionsAPI() = default;
  virtual platform::Result<DescribeVpcPeeringConnectionsOutput> DescribeVpcPeeringConnections(
      const DescribeVpcPeeringConnectionsInput& input) = 0;
};

// Implements both interfaces, so one client can serve code that asks for either; the two calls
// share config_.
class Ec2Client final : public EC2DescribeVpnConnectionsAPI,
                        public EC2DescribeVpcPeeringConnectionsAPI {
 public:
  explicit Ec2Client(Config config);
  platform::Result<DescribeVpnConnectionsOutput> DescribeVpnConnections(
      const DescribeVpnConnectionsInput& input) override;
  platform::Result<DescribeVpcPeeringConnectionsOutput> DescribeVpcPeeringConnections(
      const DescribeVpcPeeringConnectionsInput& input) override;

 private:
  Config config_;
};

// Protocol pieces, exposed for tests.
std::string Ec2QueryBody(const std::string& action, const std::vector<Filter>& filters);
// Both parsers fail on XML that does not parse or whose root has another name.
platform::Result<DescribeVpnConnectionsOutput> ParseDescribeVpnConnections(const std::string& xml);
platform::Result<DescribeVpcPeeringConnectionsOutput> ParseDescribeVpcPeeringConnections(
    const std::string& xml);

}  // namespace helpers::aws
