// Listening sockets for host:port addresses as Go's net.Listen opens them.
#pragma once

#include <string>

#include "platform/result.h"

namespace exporter {

// host:port as Go's net.Listen takes it: an empty or unspecified host listens on every
// interface, IPv6 and IPv4 on one socket (IPv4 alone where the host has no IPv6). The socket is
// non-blocking and close-on-exec. The listening descriptor, else the part of the error after
// "listen tcp <address>: ".
platform::Result<int> Listen(const std::string& address);

}  // namespace exporter
