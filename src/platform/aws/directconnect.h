// Direct Connect DescribeVirtualInterfaces over the AWS JSON 1.1 protocol.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/aws/config.h"
#include "platform/aws/ec2.h"
#include "platform/result.h"

namespace helpers::aws {

// A field is nullopt when the answer lacks it or holds something other than a string.
struct BGPPeer {
  std::optional<std::string> BgpPeerId;
  std::optional<std::string> BgpPeerState;
  std::optional<std::string> BgpStatus;
};

// An empty BgpPeers does not tell an absent list from an empty one.
struct VirtualInterface {
  std::optional<std::string> VirtualInterfaceId;
  std::optional<std::string> ConnectionId;
  std::optional<std::string> VirtualInterfaceState;
  std::vector<BGPPeer> BgpPeers;
};

// Unset fields are left out of the request body; a set but empty string is still sent.
struct DescribeVirtualInterfacesInput {
  std::optional<std::string> ConnectionId;
  std::optional<std::string> VirtualInterfaceId;
};

struct DescribeVirtualInterfacesOutput {
  std::vector<VirtualInterface> VirtualInterfaces;
};

// Anything that answers DescribeVirtualInterfaces (the Direct Connect client, or a test's fake).
class DescribeVirtualInterfacesAPI {
 public:
  // Virtual, so an implementation can be destroyed through a pointer to this interface.
  virtual ~DescribeVirtualInterfacesAPI() = default;
  virtual platform::Result<DescribeVirtualInterfacesOutput> DescribeVirtualInterfaces(
      const DescribeVirtualInterfacesInput& input) = 0;
};

class DirectConnectClient final : public DescribeVirtualInterfacesAPI {
 public:
  explicit DirectConnectClient(Config config);
  platform::Result<DescribeVirtualInterfacesOutput> DescribeVirtualInterfaces(
      const DescribeVirtualInterfacesInput& input) override;

 private:
  Config config_;
};

// Protocol pieces, exposed for tests.
std::string DescribeVirtualInterfacesBody(const DescribeVirtualInterfacesInput& input);
// Fails when the text is not a JSON object; {} parses to an output with no interfaces.
platform::Result<DescribeVirtualInterfacesOutput> ParseDescribeVirtualInterfaces(
    const std::string& json);

}  // namespace helpers::aws
