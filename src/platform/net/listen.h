// Listening sockets for host:port addresses as Go's net.Listen opens them.
#pragma once

#include <string>

namespace exporter {

struct ListenResult {
  int fd = -1;
  std::string error;  // the part after "listen tcp <address>: "
};

// host:port as Go's net.Listen takes it: an empty or unspecified host listens on every
// interface, IPv6 and IPv4 on one socket (IPv4 alone where the host has no IPv6). The socket is
// non-blocking and close-on-exec.
ListenResult Listen(const std::string& address);

}  // namespace exporter
