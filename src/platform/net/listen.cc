#include "platform/net/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/net/host_port.h"
#include "platform/text/errno_text.h"

namespace exporter {
namespace {

int BindAndListen(const sockaddr* addr, socklen_t len, bool dual_stack, std::string* error) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = "socket: " + helpers::LowerErrnoText(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it: an answer's last small segment goes out at once instead of
  // waiting for the client's delayed acknowledgement of the ones before.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (addr->sa_family == AF_INET6) {
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, addr, len) != 0) {
    *error = "bind: " + helpers::LowerErrnoText(errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    *error = "listen: " + helpers::LowerErrnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ListenResult Listen(const std::string& address) {
  ListenResult r;
  metrics::HostPort split = metrics::SplitHostPort(address);
  if (!split.error.empty()) {
    r.error = std::move(split.error);
    return r;
  }
  const std::string& host = split.host;
  const std::string& port = split.port;
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(wildcard ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                               &hints, &found);
  if (rc == EAI_SERVICE) {
    r.error = "lookup tcp/" + port + ": unknown port";
    return r;
  }
  if (rc != 0) {
    r.error = "lookup " + host + ": " + ::gai_strerror(rc);
    return r;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
  // Go listens on one address of a name: the first IPv4 one if any.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (wildcard ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  r.fd = BindAndListen(pick->ai_addr, pick->ai_addrlen, wildcard, &r.error);
  if (r.fd < 0 && wildcard && pick->ai_family == AF_INET6 &&
      (r.error == "socket: " + helpers::LowerErrnoText(EAFNOSUPPORT) ||
       r.error == "bind: " + helpers::LowerErrnoText(EADDRNOTAVAIL))) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        r.error.clear();
        r.fd = BindAndListen(a->ai_addr, a->ai_addrlen, false, &r.error);
        break;
      }
    }
  }
  return r;
}

}  // namespace exporter
