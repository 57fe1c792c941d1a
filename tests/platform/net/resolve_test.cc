/*
 * Feeds addresses to ResolveTcp and compares the endpoint texts, or the error, with a table. Host
 * names go through a lookup function installed for the test, which knows a single name and refuses
 * the rest. The rows cover literals, service names, port ranges and the unknown host.
 */
#include "platform/net/resolve.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <vector>

namespace {

// Names answered from a table, so that no case depends on the host's resolver.
int TableLookup(const char* node, const char* /*service*/, const addrinfo* hints,
                addrinfo** result) {
  // A numeric address needs no name query, and the real getaddrinfo allocates the list, so it can
  // be released with freeaddrinfo as usual.
  if (std::string(node) == "loopback.test")
    return ::getaddrinfo("127.0.0.1", nullptr, hints, result);
  // Surfaces as "no such host" in the nowhere.test row.
  return EAI_NONAME;
}

struct ResolveCase {
  std::string address;
  std::vector<std::string> endpoints{};  // the addresses to try, as dial errors name them
  std::string error{};                   // the text after "dial tcp: "; empty when it resolves
};

TEST(ResolveTcp, GivesTheAddressesToTryOrWhyThereAreNone) {
  // Must be in place before the first ResolveTcp call and stay alive through the loop.
  const metrics::ScopedHostLookupForTest lookup(&TableLookup);
  const std::vector<ResolveCase> cases = {
      {"127.0.0.1:80", {"127.0.0.1:80"}},
      {":2112", {":2112"}},
      {"[::1]:HTTPS", {"[::1]:443"}},
      {"[::ffff:127.0.0.1]:7", {"127.0.0.1:7"}},
      {"loopback.test:8080", {"127.0.0.1:8080"}},
      {"", {}, "missing address"},
      {"example.org", {}, "address example.org: missing port in address"},
      {"127.0.0.1:no-such-service", {}, "address tcp/no-such-service: unknown port"},
      {"127.0.0.1:70000", {}, "address 70000: invalid port"},
      {"127.0.0.1:-1", {}, "address -1: invalid port"},
      {"nowhere.test:80", {}, "lookup nowhere.test: no such host"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.address);
    const platform::Result<std::vector<metrics::Endpoint>> r =
        metrics::ResolveTcp(c.address, std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> texts;
    for (const metrics::Endpoint& ep : *r) texts.push_back(ep.text);
    EXPECT_EQ(texts, c.endpoints);
  }
}

}  // namespace
