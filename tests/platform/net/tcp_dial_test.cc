/*
 * Dials a silent loopback peer and closes the connection twice, checking the state and error text
 * that each close leaves.
 */
#include "platform/net/tcp_dial.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/loopback_peers.h"

namespace {

// A connection closes once; closing it again fails as Go's does, naming both ends.
TEST(TcpConn, ClosesOnceThenReportsTheConnectionClosed) {
  // Declared before the connection, so it is destroyed after it.
  const testing_support::LoopbackPeer peer(testing_support::LoopbackPeer::Mode::kSilent);
  ASSERT_TRUE(peer.ok());
  platform::Result<metrics::TcpConn> conn =
      metrics::DialTcp(peer.Address(), std::chrono::seconds(10));
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(conn->remote(), peer.Address());
  const platform::Result<void> first = conn->Close();
  EXPECT_TRUE(first.ok()) << first.error();
  // The descriptor is given up on the first close, yet local() must still return the address for
  // the error text below.
  EXPECT_EQ(conn->fd(), -1);
  const platform::Result<void> second = conn->Close();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "close tcp " + conn->local() + "->" + peer.Address() +
                                ": use of closed network connection");
}

}  // namespace
