// Opening TLS connections for the certificate checks: a client handshake that accepts any
// certificate, so that even an expired or untrusted one can be read. Error texts keep the forms
// operators know from the logs of Go's crypto/tls ("remote error: tls: handshake failure",
// "EOF").
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/deadline.h"
#include "platform/result.h"
#include "platform/seam.h"

namespace metrics {

// A TLS client connection whose handshake completed.
class TlsConn {
 public:
  struct Impl;
  explicit TlsConn(std::unique_ptr<Impl> impl);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // The first certificate the server sent (its own); owned by the connection.
  X509* PeerCertificate() const;
  int fd() const;
  // Sends close_notify (allowing five seconds for it) and closes the socket.
  platform::Result<void> Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects as DialTcp does and completes a TLS client handshake that accepts any certificate,
// offering the host part of address as server name when it is a name. The time-out covers
// the connect and the handshake together. Without one, the connect lasts as long as the
// operating system lets it, and the handshake is bounded by HandshakeBound().
platform::Result<std::unique_ptr<TlsConn>> DialTlsInsecure(const std::string& address,
                                                           DialTimeout timeout);

// How long a handshake may take when the dial has no time-out: a peer that accepts and never
// answers must not hold its test for good.
inline constexpr std::chrono::seconds kDefaultHandshakeBound{30};
std::chrono::nanoseconds HandshakeBound();
platform::Seam<std::chrono::nanoseconds>& HandshakeBoundSeam();

// Replaces HandshakeBound() while alive (tests).
class ScopedHandshakeBoundForTest : public platform::Seam<std::chrono::nanoseconds>::Scoped {
 public:
  explicit ScopedHandshakeBoundForTest(std::chrono::nanoseconds bound)
      : Scoped(HandshakeBoundSeam(), bound) {}
};

// The server name a handshake to address offers: the part before the last colon, without
// trailing dots; empty when that part is an IP address (bracketed or not).
std::string ServerNameFor(std::string_view address);

}  // namespace metrics
