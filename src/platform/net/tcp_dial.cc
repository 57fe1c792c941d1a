/*
 * Connects to a TCP address within one overall deadline and wraps the socket in an owning,
 * move-only object. The address is resolved to endpoints, which are grouped by family and tried in
 * turn with non-blocking connects, each within its share of the time left. The first socket that
 * connects is handed to a TcpConn, which closes it when destroyed; a failed attempt closes its own
 * descriptor.
 */
#include "platform/net/tcp_dial.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/net/address.h"
#include "platform/net/resolve.h"
#include "platform/text/errno_text.h"

namespace metrics {

namespace {

using helpers::LowerErrnoText;
using std::chrono::nanoseconds;

// Waits for a connect in progress on fd to finish.
platform::Result<void> AwaitConnect(int fd, Deadline deadline) {
  for (;;) {
    if (!WaitFor(fd, POLLOUT, deadline)) return platform::Error{"i/o timeout"};
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt may have ended; SO_ERROR says how. Reading it also
    // clears it, so the value has to be used here.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == EINPROGRESS || err == EALREADY || err == EINTR) continue;
    if (err != 0 && err != EISCONN) return platform::Error{"connect: " + LowerErrnoText(err)};
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // A zero SO_ERROR does not prove a connection, but having a peer address does. Without one the
    // loop waits again.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) return {};
    // Woken early: not connected yet.
  }
}

// The connected socket, else the text after "dial tcp <address>: ".
platform::Result<int> ConnectTo(const Endpoint& ep, Deadline deadline) {
  const int fd =
      ::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return platform::Error{"socket: " + LowerErrnoText(errno)};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return fd;
  // After EINTR the connect goes on in the background, so it is awaited like one in progress and
  // not started again.
  platform::Result<void> connected = errno != EINPROGRESS && errno != EINTR && errno != EALREADY
                                         ? platform::Error{"connect: " + LowerErrnoText(errno)}
                                         : AwaitConnect(fd, deadline);
  if (connected) return fd;
  ::close(fd);
  return platform::Error{connected.error()};
}

// Each remaining address gets an equal share of the time left, but at least two seconds.
Deadline PartialDeadline(DialClock::time_point now, Deadline deadline, size_t remaining) {
  // Without a finite deadline there is nothing to divide.
  if (!deadline || *deadline == DialClock::time_point::max()) return deadline;
  const nanoseconds left = *deadline - now;
  if (left <= nanoseconds::zero()) return now;
  // With 10 s left and 4 addresses the first gets 2.5 s. With 3 s left and 3 addresses the share
  // of 1 s is raised to 2 s, and with only 1 s left it is capped at that 1 s. The last address
  // gets all that remains.
  nanoseconds share = left / static_cast<int64_t>(remaining);
  constexpr nanoseconds kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return now + share;
}

// Passes ownership of fd to the result. If getsockname fails, the connection is still returned,
// with an empty local text.
TcpConn Adopt(int fd, const Endpoint& ep) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::string local_text;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    local_text = AddressText(reinterpret_cast<sockaddr*>(&local));
  }
  return TcpConn(fd, local_text, ep.text);
}

// Tries the addresses one after the other; the first failure is the one reported.
platform::Result<TcpConn> DialSerial(const std::vector<Endpoint>& endpoints, Deadline deadline) {
  std::string first_error;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const Endpoint& ep = endpoints[i];
    const auto now = DialClock::now();
    if (deadline && now >= *deadline) {
      return platform::Error{"dial tcp " + ep.text + ": i/o timeout"};
    }
    // The share is worked out anew for each address, so time that a quickly refused one left
    // unused goes to those after it.
    const platform::Result<int> fd =
        ConnectTo(ep, PartialDeadline(now, deadline, endpoints.size() - i));
    if (fd) return Adopt(*fd, ep);
    if (first_error.empty()) first_error = "dial tcp " + ep.text + ": " + fd.error();
  }
  if (first_error.empty()) first_error = "dial tcp: missing address";
  return platform::Error{first_error};
}

}  // namespace

TcpConn::TcpConn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

// The source is left with -1, so that only one object closes the descriptor.
TcpConn::TcpConn(TcpConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      local_(std::move(other.local_)),
      remote_(std::move(other.remote_)) {}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  // Without this check a self-assignment would close the very descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    local_ = std::move(other.local_);
    remote_ = std::move(other.remote_);
  }
  return *this;
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TcpConn::OpPrefix(std::string_view op) const {
  return std::string(op) + " tcp " + local_ + "->" + remote_ + ": ";
}

platform::Result<void> TcpConn::Close() {
  if (fd_ < 0) return platform::Error{OpPrefix("close") + "use of closed network connection"};
  // The member is set to -1 before the result is known, so neither a second Close nor the
  // destructor can close a number that the system may have given out again.
  const int rc = ::close(std::exchange(fd_, -1));
  // The descriptor is gone even when close reports an interruption.
  if (rc != 0 && errno != EINTR) return platform::Error{OpPrefix("close") + LowerErrnoText(errno)};
  return {};
}

platform::Result<TcpConn> DialTcp(const std::string& address, DialTimeout timeout) {
  return DialTcpUntil(address, DeadlineFor(timeout));
}

platform::Result<TcpConn> DialTcpUntil(const std::string& address, Deadline deadline) {
  platform::Result<std::vector<Endpoint>> endpoints = ResolveTcp(address, deadline);
  if (!endpoints) return platform::Error{"dial tcp: " + endpoints.error()};
  // Addresses of the first one's family first, the others as fallback; a failure of the first
  // group is the one worth reporting.
  std::vector<Endpoint> primaries;
  std::vector<Endpoint> fallbacks;
  // The list is never empty here, as ResolveTcp reports that case as an error.
  const sa_family_t family = endpoints->front().addr.ss_family;
  for (Endpoint& ep : *endpoints) {
    (ep.addr.ss_family == family ? primaries : fallbacks).push_back(std::move(ep));
  }
  // Shares are computed within the group. Given IPv6, IPv4, IPv6 and 10 s, the first IPv6 address
  // gets 5 s and the second the rest, so silent primaries can use up the time before the IPv4 one
  // is tried.
  platform::Result<TcpConn> primary = DialSerial(primaries, deadline);
  if (primary || fallbacks.empty()) return primary;
  platform::Result<TcpConn> fallback = DialSerial(fallbacks, deadline);
  if (fallback) return fallback;
  return primary;
}

}  // namespace metrics
