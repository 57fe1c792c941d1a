// TCP sockets bound to a loopback address on a port of the kernel's choosing.
#pragma once

#include <string>

namespace testing_support {

// A bound, not yet listening, TCP socket on ip ("127.0.0.1", "::1") with port 0; sets port.
// -1 when the address cannot be bound.
int BindLoopback(const std::string& ip, int* port);

// "127.0.0.1:port" or "[::1]:port".
std::string HostPortText(const std::string& ip, int port);

}  // namespace testing_support
