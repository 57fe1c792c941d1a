/*
 * Resolves a dial address into a non-empty list of endpoints. Empty hosts and IP literals are
 * answered at once; other hosts go to the lookup function held in a replaceable seam. When there
 * is a deadline, that lookup runs on a detached thread, and the caller waits on a condition
 * variable for the shared result until time runs out.
 */
#include "platform/net/resolve.h"

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/net/host_port.h"
#include "platform/text/errno_text.h"

namespace metrics {

namespace {

// For EAI_SYSTEM the cause is in errno, which is per thread, so this has to run on the thread that
// made the lookup, as it does in LookupHost.
std::string LookupErrorText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  if (rc == EAI_SYSTEM) return helpers::LowerErrnoText(errno);
  return ::gai_strerror(rc);
}

using Endpoints = platform::Result<std::vector<Endpoint>>;

Endpoints LookupHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // No service is passed; the port is put into each endpoint below. A replacement for the lookup
  // must return a list that freeaddrinfo can release.
  const int rc = HostLookupSeam().Get()(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return platform::Error{"lookup " + host + ": " + LookupErrorText(rc)};
  std::vector<Endpoint> endpoints;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    endpoints.push_back(EndpointWithPort(ai->ai_addr, ai->ai_addrlen, port));
  }
  ::freeaddrinfo(list);
  // An empty list becomes an error because DialTcpUntil takes the first element without checking.
  if (endpoints.empty()) {
    return platform::Error{"address " + host + ": no suitable address found"};
  }
  return endpoints;
}

// With a deadline the lookup runs on a thread of its own, so that the dial's time-out bounds
// name resolution too: at the deadline the dial fails with "i/o timeout" and the lookup
// finishes unobserved, its answer dropped with the last reference to it.
Endpoints LookupHostUntil(const std::string& host, int port, Deadline deadline) {
  if (!deadline) return LookupHost(host, port);
  struct Pending {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Endpoints> result;
  };
  // Shared ownership, and copies of host and port in the thread, because the lookup may still be
  // running after this function has returned on a time-out.
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host, port] {
      Endpoints r = LookupHost(host, port);
      const std::lock_guard<std::mutex> lock(pending->mu);
      pending->result = std::move(r);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return platform::Error{"lookup " + host + ": " + e.what()};
  }
  std::unique_lock<std::mutex> lock(pending->mu);
  // The predicate covers an answer stored before the wait begins, as well as spurious wake-ups. It
  // is checked once more at the deadline, so an answer that is there by then still counts.
  if (!pending->done.wait_until(lock, *deadline, [&] { return pending->result.has_value(); })) {
    return platform::Error{"lookup " + host + ": i/o timeout"};
  }
  // The thread stores its result just once and the lock is still held, so the value can be moved
  // out.
  return std::move(*pending->result);
}

}  // namespace

platform::Result<std::vector<Endpoint>> ResolveTcp(const std::string& address, Deadline deadline) {
  if (address.empty()) return platform::Error{"missing address"};
  const platform::Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return platform::Error{hp.error()};
  const platform::Result<int> port = ResolvePort(hp->port);
  if (!port) return platform::Error{port.error()};
  if (hp->host.empty()) {
    // No host is the local system, reached through the unspecified IPv4 address.
    Endpoint ep = V4Endpoint(in_addr{INADDR_ANY}, *port);
    // The text shown in errors keeps the form that was asked for: ":80" stays ":80" and does not
    // become an unspecified address.
    ep.text = ":" + std::to_string(*port);
    return std::vector<Endpoint>{std::move(ep)};
  }
  if (std::optional<Endpoint> ep = IpLiteral(hp->host, *port)) {
    return std::vector<Endpoint>{std::move(*ep)};
  }
  return LookupHostUntil(hp->host, *port, deadline);
}

platform::Seam<HostLookupFn>& HostLookupSeam() {
  static platform::Seam<HostLookupFn> seam(&::getaddrinfo);
  return seam;
}

}  // namespace metrics
