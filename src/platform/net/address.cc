/*
 * Turns the host and port texts of a dial into socket addresses, and socket addresses back into
 * text. ResolvePort reads a number first and asks the services database only when the text is not
 * one. IpLiteral recognises IP addresses without any name lookup and builds an Endpoint through
 * the IPv4 or IPv6 helper; for a host that is no IP it returns nullopt. The builders store ports
 * in network byte order and fill in the address, its length and its text together, so the three
 * agree.
 */
#include "platform/net/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

namespace metrics {

namespace {

struct ParsedPort {
  int port = 0;
  // Set when the text is not a number; port then means nothing until a lookup fills it in.
  bool needs_lookup = false;
};

// Decimal port with an optional sign; anything else is a service name. Out-of-range values are
// kept out of range so the caller reports them. Follows Go's net.parsePort, cut-off included.
ParsedPort ParsePort(std::string_view service) {
  // An empty service is port 0, not an error; a lone sign ends up as 0 as well, since the loop has
  // no digits to read.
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
    // One non-digit makes the whole text a name: "80a" is looked up, not read as 80.
    if (c < '0' || c > '9') return {0, true};
    // Reading stops here, so whatever follows such a large number is not examined and cannot turn
    // it into a service name.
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

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// /etc/services first, then the few names every host should know even without that file.
std::optional<int> ServicePort(const std::string& service) {
  // The keys of the built-in table are lower case, so "HTTPS" is found only after folding.
  const std::string lower = AsciiLower(service);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getservbyname_r(lower.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr) {
    // s_port holds the port in network byte order.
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

// Any family other than AF_INET is read as sockaddr_in6, so callers must pass one of these two.
std::string IpText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  std::string text = buf;
  if (in6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    text += "%";
    // An index without an interface name is still written, as its number: "fe80::1%7".
    text += ::if_indextoname(in6->sin6_scope_id, name) != nullptr
                ? std::string(name)
                : std::to_string(in6->sin6_scope_id);
  }
  return text;
}

// An interface name, or a number where no interface has that name.
uint32_t ScopeId(const std::string& zone) {
  uint32_t id = ::if_nametoindex(zone.c_str());
  if (id == 0 && zone.find_first_not_of("0123456789") == std::string::npos) {
    // Nine digits at most are converted, so the value stays below 1000000000 and fits 32 bits
    // without stoul throwing.
    id = static_cast<uint32_t>(std::stoul(zone.substr(0, 9)));
  }
  return id;
}

Endpoint V6Endpoint(const in6_addr& ip, const std::string& ip_text, const std::string& zone,
                    int port) {
  Endpoint ep;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = ip;
  in6->sin6_port = htons(static_cast<uint16_t>(port));
  if (!zone.empty()) in6->sin6_scope_id = ScopeId(zone);
  ep.len = sizeof(sockaddr_in6);
  // The address and zone appear as the caller spelled them; the sockaddr carries the numeric
  // scope.
  ep.text = "[" + ip_text + (zone.empty() ? "" : "%" + zone) + "]:" + std::to_string(port);
  return ep;
}

}  // namespace

platform::Result<int> ResolvePort(const std::string& service) {
  ParsedPort parsed = ParsePort(service);
  if (parsed.needs_lookup) {
    const std::optional<int> port = ServicePort(service);
    if (!port) return platform::Error{"address tcp/" + service + ": unknown port"};
    parsed.port = *port;
  }
  // Both signs of out-of-range input end here: "70000" parses to 70000 and "-1" to -1. Port 0
  // passes.
  if (parsed.port < 0 || parsed.port > 65535) {
    return platform::Error{"address " + service + ": invalid port"};
  }
  return parsed.port;
}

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

Endpoint EndpointWithPort(const sockaddr* addr, socklen_t len, int port) {
  Endpoint ep;
  // len must not exceed sizeof(sockaddr_storage), as the copy is not bounded here.
  std::memcpy(&ep.addr, addr, len);
  ep.len = len;
  const uint16_t net_port = htons(static_cast<uint16_t>(port));
  if (addr->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ep.addr)->sin_port = net_port;
  } else {
    reinterpret_cast<sockaddr_in6*>(&ep.addr)->sin6_port = net_port;
  }
  // Made after the port is written, because the text is read back from the stored address.
  ep.text = AddressText(reinterpret_cast<sockaddr*>(&ep.addr));
  return ep;
}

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

std::optional<Endpoint> IpLiteral(const std::string& host, int port) {
  const size_t mark = host.find_first_of(".:");
  if (mark == std::string::npos) return std::nullopt;
  if (host[mark] == '.') {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
    return V4Endpoint(v4, port);
  }
  std::string ip = host;
  std::string zone;
  // The zone is cut off because inet_pton rejects it: "fe80::1%eth0" becomes "fe80::1" and "eth0".
  if (const size_t pct = host.rfind('%'); pct != std::string::npos && pct > 0) {
    ip = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    // A mapped address keeps its IPv4 part in the last four of its 16 bytes. A zone given with it
    // is dropped.
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return V4Endpoint(v4, port);
  }
  return V6Endpoint(v6, ip, zone, port);
}

}  // namespace metrics
