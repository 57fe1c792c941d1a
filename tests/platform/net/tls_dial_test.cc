/*
 * Checks the server name derived from a dial address: the host without its trailing dot, or empty
 * for IP literals, zoned ones included.
 */
#include "platform/net/tls_dial.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerNameFor, IsTheHostPartWhenItIsAName) {
  EXPECT_EQ(metrics::ServerNameFor("example.org:443"), "example.org");
  EXPECT_EQ(metrics::ServerNameFor("example.org.:443"), "example.org");
  EXPECT_EQ(metrics::ServerNameFor("10.0.0.1:443"), "");
  EXPECT_EQ(metrics::ServerNameFor("[::1]:443"), "");
  EXPECT_EQ(metrics::ServerNameFor("[fe80::1%eth0]:443"), "");
}

}  // namespace
