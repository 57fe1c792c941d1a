// Socket addresses of a dial: ports written as numbers or service names, IP literals and the
// "127.0.0.1:443" / "[::1]:443" texts Go's net package prints for them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "platform/result.h"

namespace metrics {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "127.0.0.1:443", "[::1]:443", ":443" for the local host
};

// The port of "host:port": a decimal number with an optional sign, else a service name looked
// up in /etc/services (and a few names every host knows), matched without regard to case.
// Errors read "address tcp/NAME: unknown port", "address 70000: invalid port".
platform::Result<int> ResolvePort(const std::string& service);

// "ip:port" or "[ip%zone]:port"; empty for families other than IPv4 and IPv6.
std::string AddressText(const sockaddr* sa);

// addr (an IPv4 or IPv6 address from the resolver) with its port set.
Endpoint EndpointWithPort(const sockaddr* addr, socklen_t len, int port);

Endpoint V4Endpoint(in_addr ip, int port);

// An address written as an IP: dotted IPv4, or IPv6 with an optional %zone. IPv4-mapped IPv6
// addresses become IPv4 ones.
std::optional<Endpoint> IpLiteral(const std::string& host, int port);

}  // namespace metrics
