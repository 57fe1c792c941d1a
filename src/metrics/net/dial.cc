/*
 * Opens TCP and TLS client connections to a "host:port" address under an optional deadline and
 * reports failures as text. The address is split, port and host are resolved to endpoints, and
 * these are tried in turn on non-blocking sockets. For TLS, OpenSSL does not touch the socket: it
 * works on one end of a memory BIO pair, while Flush and Fill carry bytes between the other end
 * and the socket, so that waits can keep to the deadline. The handshake bound and the lookup
 * function are process-wide atomics that scoped test objects swap and put back.
 */
#include "metrics/net/dial.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/host/path_error.h"
#include "metrics/net/ssl_library.h"

namespace metrics {

namespace {

using Deadline = std::optional<DialClock::time_point>;
using std::chrono::nanoseconds;

// Bounds the TLS handshake alone, and only when the caller gave no time-out of its own.
std::atomic<int64_t> g_handshake_bound_ns{nanoseconds(kDefaultHandshakeBound).count()};
std::atomic<HostLookupFn> g_host_lookup{&::getaddrinfo};

Deadline DeadlineAfter(DialClock::time_point start, nanoseconds timeout) {
  // A time-out too long to add is as good as none, but still counts as one.
  if (timeout > DialClock::time_point::max() - start) return DialClock::time_point::max();
  // A negative timeout gives a deadline that has already passed, so the dial times out instead of
  // running unbounded.
  return start + timeout;
}

// Waits until fd is ready for events; false when the deadline came first.
bool WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // To poll, -1 means wait without limit, which is the case of no deadline.
    int wait_ms = -1;
    if (deadline) {
      const nanoseconds left = *deadline - DialClock::now();
      // Tested before polling, so a passed deadline fails even when the descriptor is ready.
      if (left <= nanoseconds::zero()) return false;
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin until
      // the deadline. A wait capped at INT_MAX milliseconds (about 24 days) merely leads to
      // another pass.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, wait_ms);
    // Error and hang-up events count as ready too; the caller's next socket call finds out which
    // it was.
    if (r > 0) return true;
    // A failing poll leaves the error to the read, write or connect that follows.
    if (r < 0 && errno != EINTR) return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Addresses

struct Endpoint {
  // Holds the port as well, in network byte order; len is the size of the actual family's address,
  // not of the storage.
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "127.0.0.1:443", "[::1]:443", ":443" for the local host
};

// Either error is set or there is at least one endpoint; DialTcpUntil relies on this when it takes
// the first one.
struct Resolution {
  std::vector<Endpoint> endpoints;
  std::string error;  // the text after "dial tcp: "
};

// With needs_lookup set, port is a placeholder until ServicePort supplies the number.
struct ParsedPort {
  int port = 0;
  bool needs_lookup = false;
};

// Decimal port with an optional sign; anything else is a service name. Out-of-range values are
// kept out of range so the caller reports them.
ParsedPort ParsePort(std::string_view service) {
  // An empty port, as in "host:", counts as port 0 and is not an error.
  if (service.empty()) return {0, false};
  constexpr uint32_t kMax = UINT32_MAX;
  constexpr uint32_t kCutoff = uint32_t{1} << 30;
  bool negative = false;
  if (service[0] == '+') {
    service.remove_prefix(1);
  } else if (service[0] == '-') {
    negative = true;
    service.remove_prefix(1);
  }
  uint32_t n = 0;
  for (const char c : service) {
    // One non-digit makes the whole text a service name: "80a" is looked up as such. "-5" comes
    // back as -5 and "70000" as 70000, for ResolveTcp to refuse.
    if (c < '0' || c > '9') return {0, true};
    if (n >= kCutoff) {
      n = kMax;
      break;
    }
    n *= 10;
    const uint32_t next = n + static_cast<uint32_t>(c - '0');
    if (next < n) {
      n = kMax;
      break;
    }
    n = next;
  }
  int port = 0;
  if (!negative && n >= kCutoff) {
    port = static_cast<int>(kCutoff - 1);
  } else if (negative && n > kCutoff) {
    port = static_cast<int>(kCutoff);
  } else {
    port = static_cast<int>(n);
  }
  return {negative ? -port : port, false};
}

// Service names are matched without regard to case: /etc/services first, then the few names
// every host should know even without that file.
std::optional<int> ServicePort(const std::string& service) {
  std::string lower = service;
  // Only ASCII letters are folded, so the result does not depend on the process locale.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> buf{};
  // A zero return with a null result means the service is not listed; that and a failing call both
  // fall through to the built-in table.
  if (::getservbyname_r(lower.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr) {
    // s_port is an int that holds the port in network byte order.
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  static const std::map<std::string, int> kWellKnown = {
      {"ftp", 21},    {"ftps", 990},  {"gopher", 70}, {"http", 80},         {"https", 443},
      {"imap2", 143}, {"imap3", 220}, {"imaps", 993}, {"pop3", 110},        {"pop3s", 995},
      {"smtp", 25},   {"ssh", 22},    {"telnet", 23}, {"submissions", 465},
  };
  const auto it = kWellKnown.find(lower);
  if (it == kWellKnown.end()) return std::nullopt;
  return it->second;
}

// Expects an IPv4 or IPv6 address, since anything but AF_INET is read as IPv6; callers check the
// family first.
std::string IpText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  std::string text = buf;
  // A scoped address gets its zone, as in "fe80::1%eth0"; when no interface has that index, the
  // number itself is written.
  if (in6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    text += "%";
    text += ::if_indextoname(in6->sin6_scope_id, name) != nullptr
                ? std::string(name)
                : std::to_string(in6->sin6_scope_id);
  }
  return text;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port. Other
// families give an empty text.
std::string AddressText(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IpText(sa) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return "[" + IpText(sa) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// The port must already lie in 0 to 65535, because the cast drops higher bits; ResolveTcp checks
// this before any endpoint is built.
Endpoint V4Endpoint(in_addr ip, int port) {
  Endpoint ep;
  auto* in = reinterpret_cast<sockaddr_in*>(&ep.addr);
  in->sin_family = AF_INET;
  in->sin_addr = ip;
  in->sin_port = htons(static_cast<uint16_t>(port));
  ep.len = sizeof(sockaddr_in);
  ep.text = AddressText(reinterpret_cast<sockaddr*>(&ep.addr));
  return ep;
}

// An address written as an IP: dotted IPv4, or IPv6 with an optional %zone.
std::optional<Endpoint> IpLiteral(const std::string& host, int port) {
  // Whichever of '.' and ':' comes first picks the family. "localhost" has neither, and
  // "example.com" fails inet_pton; both give nothing and go on to the host lookup.
  const size_t mark = host.find_first_of(".:");
  if (mark == std::string::npos) return std::nullopt;
  if (host[mark] == '.') {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
    return V4Endpoint(v4, port);
  }
  std::string ip = host;
  std::string zone;
  // The zone follows the last '%': "fe80::1%eth0" splits into "fe80::1" and "eth0". inet_pton does
  // not accept a zone, so it has to come off first.
  if (const size_t pct = host.rfind('%'); pct != std::string::npos && pct > 0) {
    ip = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return V4Endpoint(v4, port);
  }
  Endpoint ep;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = v6;
  in6->sin6_port = htons(static_cast<uint16_t>(port));
  if (!zone.empty()) {
    in6->sin6_scope_id = ::if_nametoindex(zone.c_str());
    // The zone is tried as an interface name first and as a number second. Keeping nine digits
    // bounds the value at 999999999, which fits the 32-bit scope id.
    if (in6->sin6_scope_id == 0 && zone.find_first_not_of("0123456789") == std::string::npos) {
      in6->sin6_scope_id = static_cast<uint32_t>(std::stoul(zone.substr(0, 9)));
    }
  }
  ep.len = sizeof(sockaddr_in6);
  ep.text = "[" + ip + (zone.empty() ? "" : "%" + zone) + "]:" + std::to_string(port);
  return ep;
}

Resolution LookupHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type, and the dial
  // would try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = g_host_lookup.load()(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      why = "no such host";
    } else if (rc == EAI_SYSTEM) {
      // For EAI_SYSTEM the cause is in errno, which belongs to the thread that made the call and
      // must be read before another call changes it.
      why = ErrnoText(errno);
    } else {
      why = ::gai_strerror(rc);
    }
    return {{}, "lookup " + host + ": " + why};
  }
  Resolution out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint ep;
    std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
    ep.len = ai->ai_addrlen;
    // The lookup was made without a service, so the addresses carry no port of their own and it is
    // written into each one here.
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ep.addr)->sin_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in6*>(&ep.addr)->sin6_port = htons(static_cast<uint16_t>(port));
    }
    ep.text = AddressText(reinterpret_cast<sockaddr*>(&ep.addr));
    out.endpoints.push_back(std::move(ep));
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
  // Shared by both sides, because the dial may return at its deadline while the thread still runs;
  // whoever finishes last frees it. The thread takes copies of host and port for the same reason.
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host, port] {
      // The lookup runs before the mutex is taken; holding it meanwhile would keep the waiter from
      // returning at its deadline.
      Resolution r = LookupHost(host, port);
      const std::lock_guard<std::mutex> lock(pending->mu);
      pending->result = std::move(r);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {{}, "lookup " + host + ": " + e.what()};
  }
  std::unique_lock<std::mutex> lock(pending->mu);
  // The predicate covers an answer that arrived before the wait began, as well as spurious
  // wake-ups.
  if (!pending->done.wait_until(lock, *deadline, [&] { return pending->result.has_value(); })) {
    return {{}, "lookup " + host + ": i/o timeout"};
  }
  return std::move(*pending->result);
}

Resolution ResolveTcp(const std::string& address, Deadline deadline) {
  if (address.empty()) return {{}, "missing address"};
  const HostPort hp = SplitHostPort(address);
  if (!hp.error.empty()) return {{}, hp.error};
  ParsedPort parsed = ParsePort(hp.port);
  if (parsed.needs_lookup) {
    const std::optional<int> port = ServicePort(hp.port);
    if (!port) return {{}, "address tcp/" + hp.port + ": unknown port"};
    parsed.port = *port;
  }
  // Checked after the service lookup, so it covers both sources. Without it htons would get a
  // value cut to 16 bits: 70000 would become port 4464.
  if (parsed.port < 0 || parsed.port > 65535) {
    return {{}, "address " + hp.port + ": invalid port"};
  }
  if (hp.host.empty()) {
    // No host is the local system, reached through the unspecified IPv4 address.
    Endpoint ep = V4Endpoint(in_addr{INADDR_ANY}, parsed.port);
    ep.text = ":" + std::to_string(parsed.port);
    return {{std::move(ep)}, ""};
  }
  // An IP literal needs no resolver and therefore no lookup thread.
  if (std::optional<Endpoint> ep = IpLiteral(hp.host, parsed.port)) return {{std::move(*ep)}, ""};
  return LookupHostUntil(hp.host, parsed.port, deadline);
}

// ---------------------------------------------------------------------------------------------
// Connecting

struct Connected {
  // When it is not negative, the descriptor is open and belongs to whoever receives this value.
  int fd = -1;
  std::string error;  // the text after "dial tcp <address>: "
};

Connected ConnectTo(const Endpoint& ep, Deadline deadline) {
  const int fd =
      ::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, "socket: " + ErrnoText(errno)};
  // Once the socket exists, each return either hands it over or closes it through here. The error
  // text is built as the argument, before close can change errno.
  auto fail = [fd](std::string why) {
    ::close(fd);
    return Connected{-1, std::move(why)};
  };
  // A non-blocking connect normally reports EINPROGRESS; the outcome is then read from SO_ERROR
  // once the socket becomes writable.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return {fd, ""};
  if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY) {
    return fail("connect: " + ErrnoText(errno));
  }
  for (;;) {
    if (!WaitFor(fd, POLLOUT, deadline)) return fail("i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == EINPROGRESS || err == EALREADY || err == EINTR) continue;
    if (err == 0 || err == EISCONN) {
      // A zero SO_ERROR alone does not prove a connection; getpeername succeeds only when there is
      // a peer.
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) return {fd, ""};
      continue;  // woken early: not connected yet
    }
    return fail("connect: " + ErrnoText(err));
  }
}

// Each remaining address gets an equal share of the time left, but at least two seconds.
Deadline PartialDeadline(DialClock::time_point now, Deadline deadline, size_t remaining) {
  // The maximum time point stands for a time-out too long to add, so there is nothing worth
  // dividing.
  if (!deadline || *deadline == DialClock::time_point::max()) return deadline;
  const nanoseconds left = *deadline - now;
  if (left <= nanoseconds::zero()) return now;
  // With 10 s left and four addresses each share is 2.5 s. With 3 s left and three addresses the
  // share of 1 s is raised to 2 s, but not beyond the time left. remaining must not be zero.
  nanoseconds share = left / static_cast<int64_t>(remaining);
  constexpr nanoseconds kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return now + share;
}

// Passes ownership of fd to the returned connection. A failing getsockname only leaves the local
// part of later messages empty; the dial still succeeds.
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
TcpDialResult DialSerial(const std::vector<Endpoint>& endpoints, Deadline deadline) {
  std::string first_error;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const Endpoint& ep = endpoints[i];
    const auto now = DialClock::now();
    if (deadline && now >= *deadline)
      return {std::nullopt, "dial tcp " + ep.text + ": i/o timeout"};
    // The count includes the current address, so three addresses divide by 3, 2 and 1, and the
    // last one may use all the time left.
    const Connected c = ConnectTo(ep, PartialDeadline(now, deadline, endpoints.size() - i));
    if (c.fd >= 0) return {Adopt(c.fd, ep), ""};
    if (first_error.empty()) first_error = "dial tcp " + ep.text + ": " + c.error;
  }
  if (first_error.empty()) first_error = "dial tcp: missing address";
  return {std::nullopt, first_error};
}

TcpDialResult DialTcpUntil(const std::string& address, Deadline deadline) {
  Resolution r = ResolveTcp(address, deadline);
  if (!r.error.empty()) return {std::nullopt, "dial tcp: " + r.error};
  // Addresses of the first one's family first, the others as fallback; a failure of the first
  // group is the one worth reporting.
  std::vector<Endpoint> primaries;
  std::vector<Endpoint> fallbacks;
  // The resolver's first answer picks the preferred family: for IPv6, IPv4, IPv6 both IPv6
  // addresses are tried before the IPv4 one. Order within a family is kept.
  const sa_family_t family = r.endpoints.front().addr.ss_family;
  for (Endpoint& ep : r.endpoints) {
    (ep.addr.ss_family == family ? primaries : fallbacks).push_back(std::move(ep));
  }
  TcpDialResult primary = DialSerial(primaries, deadline);
  if (primary.conn || fallbacks.empty()) return primary;
  // The fallbacks run under the same overall deadline, so they get only what the first group left
  // over.
  TcpDialResult fallback = DialSerial(fallbacks, deadline);
  if (fallback.conn) return fallback;
  return primary;
}

// ---------------------------------------------------------------------------------------------
// TLS

// The alert descriptions as Go's crypto/tls words them.
std::string AlertText(int alert) {
  static const std::map<int, std::string> kAlerts = {
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record MAC"},
      {21, "decryption failed"},
      {22, "record overflow"},
      {30, "decompression failure"},
      {40, "handshake failure"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "revoked certificate"},
      {45, "expired certificate"},
      {46, "unknown certificate"},
      {47, "illegal parameter"},
      {48, "unknown certificate authority"},
      {49, "access denied"},
      {50, "error decoding message"},
      {51, "error decrypting message"},
      {60, "export restriction"},
      {70, "protocol version not supported"},
      {71, "insufficient security level"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {90, "user canceled"},
      {100, "no renegotiation"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {111, "certificate unobtainable"},
      {112, "unrecognized name"},
      {113, "bad certificate status response"},
      {114, "bad certificate hash value"},
      {115, "unknown PSK identity"},
      {116, "certificate required"},
      {120, "no application protocol"},
  };
  const auto it = kAlerts.find(alert);
  // A number missing from the table is still reported, for example as "tls: alert(200)".
  return it != kAlerts.end() ? "tls: " + it->second : "tls: alert(" + std::to_string(alert) + ")";
}

// The first OpenSSL error of a failed handshake: an alert from the peer, or our own verdict.
std::string SslErrorText() {
  // Peeks at the oldest entry of the thread's error queue, which is why Handshake empties that
  // queue before each step: a leftover entry would be reported instead.
  const unsigned long e = ERR_peek_error();  // NOLINT(google-runtime-int): OpenSSL's type
  if (e == 0) return "tls: handshake failed";
  const int reason = ERR_GET_REASON(e);
  // OpenSSL reports a received alert as SSL_AD_REASON_OFFSET (1000) plus its number: reason 1040
  // is alert 40 and gives "remote error: tls: handshake failure".
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET) {
    return "remote error: " + AlertText(reason - SSL_AD_REASON_OFFSET);
  }
  const char* text = ERR_reason_error_string(e);
  return std::string("tls: ") + (text != nullptr ? text : "handshake failed");
}

SSL_CTX* ClientContext() {
  // One context serves all dials and is built on first use. A failed creation is remembered as
  // null, which DialTlsInsecure tests for.
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // Any certificate is measured, however untrusted, expired or weak its key.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_security_level(c, 1);
    SSL_CTX_ctrl(c, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    return c;
  }();
  return ctx;
}

// Walks the record headers of what the server sent, to tell a peer that is not speaking TLS
// and whether an end of stream came between records.
class RecordScanner {
 public:
  // An error text when the first record cannot start a TLS handshake, else empty.
  std::string Feed(const unsigned char* p, size_t n) {
    while (n > 0) {
      // Position is kept between calls, since one read may end inside a header or a body; body
      // bytes are skipped without being looked at.
      if (body_left_ > 0) {
        const size_t k = std::min(n, body_left_);
        body_left_ -= k;
        p += k;
        n -= k;
        continue;
      }
      header_[have_++] = *p++;
      --n;
      if (have_ < header_.size()) continue;
      have_ = 0;
      // The last two header bytes are the body length, high byte first: 22, 3, 1, 2, 0 announces
      // 512 bytes. A length of zero makes the next byte the start of a new header.
      body_left_ = (size_t{header_[3]} << 8) | header_[4];
      if (first_) {
        first_ = false;
        const unsigned type = header_[0];
        const unsigned version = (unsigned{header_[1]} << 8) | header_[2];
        if (type == 0x80) return "tls: unsupported SSLv2 handshake received";
        // Only alert (21) and handshake (22) records may come first. A plain HTTP reply starts
        // with 'H', which is 72, and is refused here.
        if ((type != 21 && type != 22) || version >= 0x1000) {
          return "tls: first record does not look like a TLS handshake";
        }
      }
    }
    return "";
  }
  // True before the first byte as well, so a peer that closes without sending anything yields a
  // plain "EOF".
  bool AtBoundary() const { return have_ == 0 && body_left_ == 0; }

 private:
  std::array<unsigned char, 5> header_{};
  size_t have_ = 0;
  size_t body_left_ = 0;
  bool first_ = true;
};

enum class Io { kOk, kTimeout, kEof, kError, kNotTls };

// The default value means success; err is an errno value and is set only with kError.
struct IoStatus {
  Io code = Io::kOk;
  int err = 0;
  std::string text;  // kNotTls
};

}  // namespace

// ---------------------------------------------------------------------------------------------

DialTimeout TimeoutFromSeconds(int64_t seconds) {
  // Zero means no limit, so it must become an empty time-out and not one that expires at once.
  if (seconds == 0) return std::nullopt;
  // The largest whole number of seconds that fits in 64-bit nanoseconds, 9223372036; anything
  // above it would overflow in the conversion and is capped instead.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  if (seconds > kMaxSeconds) return nanoseconds::max();
  if (seconds < 0) return std::chrono::seconds(-1);  // already over, whatever the amount
  return std::chrono::seconds(seconds);
}

HostPort SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto fail = [&](std::string_view why) {
    return HostPort{"", "", "address " + std::string(hostport) + ": " + std::string(why)};
  };
  // The last colon sets off the port, so an IPv6 host has to be in brackets: "::1:80" fails with
  // too many colons, while "[::1]:80" gives "::1" and "80".
  const size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The closing bracket must sit right before the last colon. "[::1]:80:90" has a colon there
    // but not the last one, hence too many colons; "[::1]x:80" has no port where one is due.
    if (end + 1 != last_colon) {
      return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The searches below start past the brackets already accepted, so that they find only stray
    // ones; without brackets they cover the whole text.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return {std::string(host), std::string(hostport.substr(last_colon + 1)), ""};
}

// Gives the name to send as SNI, or nothing for an IP literal, which SNI does not allow:
// "example.com.:443" gives "example.com" and "[::1]:443" gives "".
std::string ServerNameFor(std::string_view address) {
  const size_t colon = address.rfind(':');
  std::string name(address.substr(0, colon == std::string_view::npos ? address.size() : colon));
  std::string host = name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The zone is removed only from the copy used for the IP test, because inet_pton would reject it
  // and the literal would pass for a name.
  if (const size_t pct = host.rfind('%'); pct != std::string::npos && pct > 0) host.resize(pct);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return "";
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::chrono::nanoseconds HandshakeBound() { return nanoseconds(g_handshake_bound_ns.load()); }

// Swaps in the new bound and remembers the old one in a single atomic step. Nested objects must
// end in reverse order for the first value to come back.
ScopedHandshakeBoundForTest::ScopedHandshakeBoundForTest(std::chrono::nanoseconds bound)
    : saved_(nanoseconds(g_handshake_bound_ns.exchange(bound.count()))) {}

ScopedHandshakeBoundForTest::~ScopedHandshakeBoundForTest() {
  g_handshake_bound_ns.store(saved_.count());
}

ScopedHostLookupForTest::ScopedHostLookupForTest(HostLookupFn lookup)
    : saved_(g_host_lookup.exchange(lookup)) {}

ScopedHostLookupForTest::~ScopedHostLookupForTest() { g_host_lookup.store(saved_); }

// ---------------------------------------------------------------------------------------------

TcpConn::TcpConn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

// The source is left with -1, so its destructor does not close the descriptor that has moved here.
TcpConn::TcpConn(TcpConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      local_(std::move(other.local_)),
      remote_(std::move(other.remote_)) {}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed first; otherwise its descriptor would leak.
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

std::string TcpConn::Close() {
  if (fd_ < 0) return OpPrefix("close") + "use of closed network connection";
  // fd_ becomes -1 before the result is known, so neither the destructor nor a second Close can
  // close a number the system may have reused.
  const int rc = ::close(std::exchange(fd_, -1));
  // The descriptor is gone even when close reports an interruption.
  if (rc != 0 && errno != EINTR) return OpPrefix("close") + ErrnoText(errno);
  return "";
}

TcpDialResult DialTcp(const std::string& address, DialTimeout timeout) {
  // Fixed once, so the lookup and all connection attempts draw on the same allowance.
  const Deadline deadline =
      timeout ? DeadlineAfter(DialClock::now(), *timeout) : Deadline(std::nullopt);
  return DialTcpUntil(address, deadline);
}

// ---------------------------------------------------------------------------------------------

struct TlsConn::Impl {
  explicit Impl(TcpConn conn) : tcp(std::move(conn)) {}

  // Moves everything OpenSSL queued for the peer onto the socket.
  IoStatus Flush(Deadline deadline) {
    std::array<char, 16384> buf{};
    for (;;) {
      const int n = BIO_read(network.get(), buf.data(), static_cast<int>(buf.size()));
      // Nothing more is queued, which counts as success.
      if (n <= 0) return {};
      size_t off = 0;
      // The bytes have already left the BIO, so a partial send must go on from off; starting over
      // would read later data and lose the rest.
      while (off < static_cast<size_t>(n)) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; the default SIGPIPE
        // would end the process.
        const ssize_t w = ::send(tcp.fd(), buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w >= 0) {
          off += static_cast<size_t>(w);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {Io::kError, errno, ""};
        if (!WaitFor(tcp.fd(), POLLOUT, deadline)) return {Io::kTimeout, 0, ""};
      }
    }
  }

  // Reads what the server sent next and hands it to OpenSSL.
  IoStatus Fill(Deadline deadline) {
    std::array<unsigned char, 16384> buf{};
    // Reads no more than the BIO is sure to take, so the BIO_write below cannot drop part of it.
    const size_t room = std::min(BIO_ctrl_get_write_guarantee(network.get()), buf.size());
    // A recv of zero bytes returns 0, which would look like the end of the stream.
    if (room == 0) return {};
    for (;;) {
      const ssize_t n = ::recv(tcp.fd(), buf.data(), room, 0);
      if (n == 0) return {Io::kEof, 0, ""};
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {Io::kError, errno, ""};
        if (!WaitFor(tcp.fd(), POLLIN, deadline)) return {Io::kTimeout, 0, ""};
        continue;
      }
      // Scanned before OpenSSL sees the bytes, so a peer that speaks another protocol gets the
      // scanner's clearer message.
      std::string not_tls = scanner.Feed(buf.data(), static_cast<size_t>(n));
      if (!not_tls.empty()) return {Io::kNotTls, 0, std::move(not_tls)};
      BIO_write(network.get(), buf.data(), static_cast<int>(n));
      return {};
    }
  }

  // The error text of a failed read or write. A time-out of the caller's own is reported as
  // the end of its allowance; a time-out of ours as the socket operation that ran out.
  std::string IoErrorText(const IoStatus& s, std::string_view op, bool callers_timeout) const {
    switch (s.code) {
      case Io::kTimeout:
        return callers_timeout ? "context deadline exceeded" : tcp.OpPrefix(op) + "i/o timeout";
      case Io::kEof:
        // An end between records is a plain close; one inside a header or body means the record
        // was cut off.
        return scanner.AtBoundary() ? "EOF" : "unexpected EOF";
      case Io::kError:
        return tcp.OpPrefix(op) + std::string(op) + ": " + ErrnoText(s.err);
      case Io::kNotTls:
        return s.text;
      case Io::kOk:
        break;
    }
    return "";
  }

  // Empty when the handshake completed.
  std::string Handshake(Deadline deadline, bool callers_timeout) {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl.get());
      // SSL_get_error has to follow the handshake call directly, because it also consults the
      // thread's error queue. The text is taken before Flush, whose BIO calls share that queue.
      const int ssl_err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
      std::string ssl_text =
          ssl_err == SSL_ERROR_SSL || ssl_err == SSL_ERROR_SYSCALL ? SslErrorText() : "";
      // ClientHello, Finished or an alert about our failure: all go out first.
      const IoStatus sent = Flush(deadline);
      // The handshake's own failure outranks a failed send, which at this point concerns little
      // more than the alert about it.
      if (!ssl_text.empty()) return ssl_text;
      if (sent.code != Io::kOk) return IoErrorText(sent, "write", callers_timeout);
      if (ssl_err == SSL_ERROR_NONE) return "";
      // The peer said close_notify before the handshake was done: an end of stream.
      if (ssl_err == SSL_ERROR_ZERO_RETURN) return "EOF";
      // OpenSSL has used up its input: wait for more, then resume the handshake where it stopped.
      if (ssl_err == SSL_ERROR_WANT_READ) {
        const IoStatus got = Fill(deadline);
        if (got.code != Io::kOk) return IoErrorText(got, "read", callers_timeout);
        continue;
      }
      // WANT_WRITE means the BIO pair was full; Flush has just drained it, so the next pass can go
      // on.
      if (ssl_err != SSL_ERROR_WANT_WRITE) return "tls: handshake failed";
    }
  }

  // Members are destroyed in reverse order, so the OpenSSL objects go before the socket is closed.
  TcpConn tcp;
  metrics::ssl::Owned<SSL> ssl;
  metrics::ssl::Owned<BIO> network;  // our end of the pair; OpenSSL owns the other
  metrics::ssl::Owned<X509> leaf;
  RecordScanner scanner;
};

TlsConn::TlsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConn::~TlsConn() = default;

// The pointer is borrowed and is valid only as long as this connection object.
X509* TlsConn::PeerCertificate() const { return impl_->leaf.get(); }
int TlsConn::fd() const { return impl_->tcp.fd(); }

std::string TlsConn::Close() {
  // Like Go's tls.Conn.Close: the alert gets five seconds, the socket is closed either way,
  // and a close failure outranks an alert failure.
  std::string alert_error;
  ERR_clear_error();
  // This only queues the close_notify alert in the BIO pair; Flush puts it on the wire, and the
  // peer's answer is not awaited.
  SSL_shutdown(impl_->ssl.get());
  const IoStatus sent = impl_->Flush(DialClock::now() + std::chrono::seconds(5));
  if (sent.code != Io::kOk) {
    alert_error = "tls: failed to send closeNotify alert (but connection was closed anyway): " +
                  impl_->IoErrorText(sent, "write", false);
  }
  ERR_clear_error();
  std::string close_error = impl_->tcp.Close();
  return close_error.empty() ? alert_error : close_error;
}

TlsDialResult DialTlsInsecure(const std::string& address, DialTimeout timeout) {
  // Taken before the TCP dial, so that resolving and connecting use up part of the same time-out
  // as the handshake.
  const auto start = DialClock::now();
  const Deadline deadline = timeout ? DeadlineAfter(start, *timeout) : Deadline(std::nullopt);
  TcpDialResult tcp = DialTcpUntil(address, deadline);
  if (!tcp.conn) return {nullptr, std::move(tcp.error)};

  SSL_CTX* ctx = ClientContext();
  if (ctx == nullptr) return {nullptr, SslErrorText()};
  // From here impl owns the socket, and every early return below closes it.
  auto impl = std::make_unique<TlsConn::Impl>(std::move(*tcp.conn));
  impl->ssl.reset(SSL_new(ctx));
  BIO* inner = nullptr;
  BIO* outer = nullptr;
  // The test for a null SSL comes first, so no BIO pair is created that nobody would own. Size 0
  // selects OpenSSL's default buffer size.
  if (impl->ssl == nullptr || BIO_new_bio_pair(&inner, 0, &outer, 0) != 1) {
    return {nullptr, SslErrorText()};
  }
  // One BIO serves for both reading and writing, and the SSL object takes over its single
  // reference; only the outer end is left for impl to free.
  SSL_set_bio(impl->ssl.get(), inner, inner);
  impl->network.reset(outer);
  SSL_set_connect_state(impl->ssl.get());
  if (const std::string sni = ServerNameFor(address); !sni.empty()) {
    SSL_ctrl(impl->ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(sni.c_str()));
  }

  const bool callers_timeout = deadline.has_value();
  // The caller's deadline covers the whole dial. Without one, the bound starts only now, so a slow
  // connect does not shorten the handshake.
  const Deadline handshake_deadline =
      callers_timeout ? deadline : DeadlineAfter(DialClock::now(), HandshakeBound());
  std::string error = impl->Handshake(handshake_deadline, callers_timeout);
  if (error.empty()) {
    // The get1 call returns a reference of its own, which leaf releases.
    impl->leaf.reset(SSL_get1_peer_certificate(impl->ssl.get()));
    if (impl->leaf == nullptr) error = "tls: server sent no certificate";
  }
  // The error queue belongs to the thread, so it is emptied before other OpenSSL code on this
  // thread could mistake old entries for its own.
  ERR_clear_error();
  if (!error.empty()) return {nullptr, std::move(error)};
  return {std::make_unique<TlsConn>(std::move(impl)), ""};
}

}  // namespace metrics
