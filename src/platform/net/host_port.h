// "host:port" addresses, as Go's net package splits them for dialing and listening.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace metrics {

struct HostPort {
  std::string host;  // without the brackets of "[v6]:port"
  std::string port;  // a number or a service name, unchecked
};

// Splits "host:port", "[host]:port" or "[v6%zone]:port" like Go's net.SplitHostPort, with its
// error texts ("address 2112: missing port in address", "... too many colons in address").
platform::Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace metrics
