/*
 * Turns a host:port string into one listening TCP socket. The address is split and looked up with
 * getaddrinfo, one entry of the returned list is picked, and a helper creates, binds and listens
 * on the socket for it. A failure comes back as text whose prefix names the step that failed, and
 * the wildcard fallback to IPv4 depends on those prefixes.
 */
#include "platform/net/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/net/host_port.h"
#include "platform/text/errno_text.h"

namespace exporter {
namespace {

// On success the caller owns the descriptor; each failure after socket() closes it first.
platform::Result<int> BindAndListen(const sockaddr* addr, socklen_t len, bool dual_stack) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return platform::Error{"socket: " + helpers::LowerErrnoText(errno)};
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it: an answer's last small segment goes out at once instead of
  // waiting for the client's delayed acknowledgement of the ones before.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (addr->sa_family == AF_INET6) {
    // Set explicitly both ways, because the default is a system setting, and before bind, after
    // which it can't be changed.
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, addr, len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return platform::Error{"bind: " + helpers::LowerErrnoText(err)};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return platform::Error{"listen: " + helpers::LowerErrnoText(err)};
  }
  return fd;
}

}  // namespace

platform::Result<int> Listen(const std::string& address) {
  const platform::Result<metrics::HostPort> split = metrics::SplitHostPort(address);
  if (!split) return platform::Error{split.error()};
  const std::string& host = split->host;
  const std::string& port = split->port;
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // With AI_PASSIVE a null node yields the unspecified addresses. An empty port becomes "0", for
  // which the kernel chooses a free port at bind.
  const int rc = ::getaddrinfo(wildcard ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                               &hints, &found);
  if (rc == EAI_SERVICE) return platform::Error{"lookup tcp/" + port + ": unknown port"};
  if (rc != 0) return platform::Error{"lookup " + host + ": " + ::gai_strerror(rc)};
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
  // Go listens on one address of a name: the first IPv4 one if any.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (wildcard ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  platform::Result<int> fd = BindAndListen(pick->ai_addr, pick->ai_addrlen, wildcard);
  // Only errors that mean the host has no IPv6 lead to the retry; a port in use, for example, is
  // reported as it is. The comparison is on the full text, so it must change together with the
  // messages in BindAndListen.
  if (!fd && wildcard && pick->ai_family == AF_INET6 &&
      (fd.error() == "socket: " + helpers::LowerErrnoText(EAFNOSUPPORT) ||
       fd.error() == "bind: " + helpers::LowerErrnoText(EADDRNOTAVAIL))) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) return BindAndListen(a->ai_addr, a->ai_addrlen, false);
    }
  }
  return fd;
}

}  // namespace exporter
