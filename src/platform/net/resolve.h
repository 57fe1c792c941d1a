// Turning a dial's "host:port" into the addresses to connect to, within the dial's deadline.
#pragma once

#include <netdb.h>

#include <string>
#include <vector>

#include "platform/net/address.h"
#include "platform/net/deadline.h"
#include "platform/result.h"
#include "platform/seam.h"

namespace metrics {

// address is "host:port", "[v6]:port" or ":port" (the local system); the host an IP or a name
// for the system's resolver. The addresses to try, never none; else the text after "dial tcp: ",
// worded as Go's ("address example.org: missing port in address", "lookup NAME: no such host",
// "lookup NAME: i/o timeout" when the deadline came first).
platform::Result<std::vector<Endpoint>> ResolveTcp(const std::string& address, Deadline deadline);

// The system's name lookup, getaddrinfo(3) by default.
using HostLookupFn = int (*)(const char* node, const char* service, const addrinfo* hints,
                             addrinfo** result);

platform::Seam<HostLookupFn>& HostLookupSeam();
// Replaces the name lookup while alive (tests: a resolver that does not answer).
class ScopedHostLookupForTest : public platform::Seam<HostLookupFn>::Scoped {
 public:
  explicit ScopedHostLookupForTest(HostLookupFn lookup) : Scoped(HostLookupSeam(), lookup) {}
};

}  // namespace metrics
