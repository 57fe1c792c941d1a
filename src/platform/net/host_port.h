// "host:port" addresses, as Go's net package splits them for dialing and listening.
#pragma once

#include <string>
#include <string_view>

namespace metrics {

struct HostPort {
  std::string host;   // without the brackets of "[v6]:port"
  std::string port;   // a number or a service name, unchecked
  std::string error;  // "address <hostport>: <why>", set when the address cannot be split
};

// Splits "host:port", "[host]:port" or "[v6%zone]:port" like Go's net.SplitHostPort, with its
// error texts ("address 2112: missing port in address", "... too many colons in address").
HostPort SplitHostPort(std::string_view hostport);

}  // namespace metrics
