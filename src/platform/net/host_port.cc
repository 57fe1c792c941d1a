/*
 * Splits an address at its last colon into host and port, requiring brackets around a host that
 * itself contains colons.
 */
#include "platform/net/host_port.h"

namespace metrics {

// Follows Go's net.SplitHostPort step for step (j and k are its indices), so the two can be read
// side by side.
platform::Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto fail = [&](std::string_view why) {
    return platform::Error{"address " + std::string(hostport) + ": " + std::string(why)};
  };
  const size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  // Index 0 exists, since a colon was found. In "[::1]:443" the bracket ends at 4 and the last
  // colon is at 5, leaving "::1" and "443".
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != last_colon) {
      // "[::1]:80:90" has too many colons, while "[::1]x:80" lacks a port right after the bracket.
      return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // j and k skip the brackets already accepted, so only stray ones are reported.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(last_colon + 1))};
}

}  // namespace metrics
