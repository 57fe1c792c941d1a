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

std::string LookupErrorText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  if (rc == EAI_SYSTEM) return helpers::LowerErrnoText(errno);
  return ::gai_strerror(rc);
}

Resolution LookupHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = HostLookupSeam().Get()(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return {{}, "lookup " + host + ": " + LookupErrorText(rc)};
  Resolution out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    out.endpoints.push_back(EndpointWithPort(ai->ai_addr, ai->ai_addrlen, port));
  }
  ::freeaddrinfo(list);
  if (out.endpoints.empty()) out.error = "address " + host + ": no suitable address found";
  return out;
}

// With a deadline the lookup runs on a thread of its own, so that the dial's time-out bounds
// name resolution too: at the deadline the dial fails with "i/o timeout" and the lookup
// finishes unobserved, its answer dropped with the last reference to it.
Resolution LookupHostUntil(const std::string& host, int port, Deadline deadline) {
  if (!deadline) return LookupHost(host, port);
  struct Pending {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Resolution> result;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host, port] {
      Resolution r = LookupHost(host, port);
      const std::lock_guard<std::mutex> lock(pending->mu);
      pending->result = std::move(r);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {{}, "lookup " + host + ": " + e.what()};
  }
  std::unique_lock<std::mutex> lock(pending->mu);
  if (!pending->done.wait_until(lock, *deadline, [&] { return pending->result.has_value(); })) {
    return {{}, "lookup " + host + ": i/o timeout"};
  }
  return std::move(*pending->result);
}

}  // namespace

Resolution ResolveTcp(const std::string& address, Deadline deadline) {
  if (address.empty()) return {{}, "missing address"};
  const HostPort hp = SplitHostPort(address);
  if (!hp.error.empty()) return {{}, hp.error};
  const Port port = ResolvePort(hp.port);
  if (!port.error.empty()) return {{}, port.error};
  if (hp.host.empty()) {
    // No host is the local system, reached through the unspecified IPv4 address.
    Endpoint ep = V4Endpoint(in_addr{INADDR_ANY}, port.number);
    ep.text = ":" + std::to_string(port.number);
    return {{std::move(ep)}, ""};
  }
  if (std::optional<Endpoint> ep = IpLiteral(hp.host, port.number)) return {{std::move(*ep)}, ""};
  return LookupHostUntil(hp.host, port.number, deadline);
}

platform::Seam<HostLookupFn>& HostLookupSeam() {
  static platform::Seam<HostLookupFn> seam(&::getaddrinfo);
  return seam;
}

}  // namespace metrics
