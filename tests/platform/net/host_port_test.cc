/*
 * Runs SplitHostPort over a table of addresses and compares either the host and port or the whole
 * error text. Each row takes one of two paths, chosen by whether its expected reason is empty.
 * Error rows leave host and port blank, and these are not compared.
 */
#include "platform/net/host_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  std::string hostport{};
  std::string host{};  // when the address splits
  std::string port{};
  std::string why{};  // after "address <hostport>: "; empty when the address splits
};

// The dialer and the endpoint's listener both split with this one function, so a listen
// address and a check's host read, and fail, alike.
TEST(SplitHostPort, SplitsAndFailsAsGoDoes) {
  // Brackets are stripped from the host but a zone such as %lo0 stays. Splitting does not judge
  // the port, so an empty one or a name like https passes. An IPv6 host needs brackets: in
  // ::1:2112 nothing tells the last group from a port.
  const std::vector<SplitCase> cases = {
      {"www.example.org:80", "www.example.org", "80", ""},
      {"127.0.0.1:1234", "127.0.0.1", "1234", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80", ""},
      {"localhost%lo0:80", "localhost%lo0", "80", ""},
      {":2112", "", "2112", ""},
      {"[]:80", "", "80", ""},
      {"example.org:", "example.org", "", ""},
      {"example.org:https", "example.org", "https", ""},
      {"www.example.org", "", "", "missing port in address"},
      {"127.0.0.1", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[fe80::1%lo0]", "", "", "missing port in address"},
      {"[foo]bar:baz", "", "", "missing port in address"},
      {"::1", "", "", "too many colons in address"},
      {"::1:2112", "", "", "too many colons in address"},
      {"fe80::1%lo0:80", "", "", "too many colons in address"},
      {"[foo]:[bar]:baz", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"[foo]:[bar]baz", "", "", "unexpected '[' in address"},
      {"foo[bar]:baz", "", "", "unexpected '[' in address"},
      {"foo]bar:baz", "", "", "unexpected ']' in address"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.hostport);
    const platform::Result<metrics::HostPort> hp = metrics::SplitHostPort(c.hostport);
    if (!c.why.empty()) {
      ASSERT_FALSE(hp.ok());
      EXPECT_EQ(hp.error(), "address " + c.hostport + ": " + c.why);
      continue;
    }
    // Stops the test here on failure, since the lines below read through the result.
    ASSERT_TRUE(hp.ok()) << hp.error();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
