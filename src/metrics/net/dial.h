// Opening TCP and TLS connections for the network checks. Error texts keep the forms operators
// know from the logs of Go's net and crypto/tls ("dial tcp 127.0.0.1:1: connect: connection
// refused", "dial tcp: address example.org: missing port in address", "EOF").
#pragma once

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace metrics {

using DialClock = std::chrono::steady_clock;
// How long a dial may take; nullopt: no limit of our own.
using DialTimeout = std::optional<std::chrono::nanoseconds>;

// `timeout` seconds of a check's parameters: 0 is no limit, a negative value has already run
// out, and values beyond what nanoseconds can hold are as good as no limit.
DialTimeout TimeoutFromSeconds(int64_t seconds);

// A connected TCP socket; closed on destruction unless Close was called.
class TcpConn {
 public:
  TcpConn(int fd, std::string local, std::string remote);
  TcpConn(TcpConn&& other) noexcept;
  TcpConn& operator=(TcpConn&& other) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn();

  int fd() const { return fd_; }
  // "127.0.0.1:43512", "[::1]:443".
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }
  // "read tcp 127.0.0.1:43512->127.0.0.1:443: " and so on.
  std::string OpPrefix(std::string_view op) const;
  // Empty on success, else "close tcp L->R: ...".
  std::string Close();

 private:
  int fd_ = -1;
  std::string local_;
  std::string remote_;
};

struct TcpDialResult {
  std::optional<TcpConn> conn;
  std::string error;  // set when conn is empty
};

// Resolves address ("host:port", "[v6]:port", the port a number or service name) and connects
// to its addresses in turn until one answers. The time-out bounds the whole dial, name
// resolution included ("dial tcp: lookup NAME: i/o timeout"), and the connects share what is
// left of it.
TcpDialResult DialTcp(const std::string& address, DialTimeout timeout);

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
  // Sends close_notify (allowing five seconds for it) and closes the socket. Empty on success.
  std::string Close();

 private:
  std::unique_ptr<Impl> impl_;
};

struct TlsDialResult {
  std::unique_ptr<TlsConn> conn;
  std::string error;  // set when conn is empty
};

// Connects as DialTcp does and completes a TLS client handshake that accepts any certificate,
// offering the host part of address as server name when it is a name. The time-out covers
// the connect and the handshake together. Without one, the connect lasts as long as the
// operating system lets it, and the handshake is bounded by HandshakeBound().
TlsDialResult DialTlsInsecure(const std::string& address, DialTimeout timeout);

// How long a handshake may take when the dial has no time-out: a peer that accepts and never
// answers must not hold its test for good.
inline constexpr std::chrono::seconds kDefaultHandshakeBound{30};
std::chrono::nanoseconds HandshakeBound();

// Replaces HandshakeBound() while alive (tests).
class ScopedHandshakeBoundForTest {
 public:
  explicit ScopedHandshakeBoundForTest(std::chrono::nanoseconds bound);
  ~ScopedHandshakeBoundForTest();
  ScopedHandshakeBoundForTest(const ScopedHandshakeBoundForTest&) = delete;
  ScopedHandshakeBoundForTest& operator=(const ScopedHandshakeBoundForTest&) = delete;

 private:
  std::chrono::nanoseconds saved_;
};

// The system's name lookup, getaddrinfo(3) by default.
using HostLookupFn = int (*)(const char* node, const char* service, const addrinfo* hints,
                             addrinfo** result);

// Replaces the name lookup while alive (tests: a resolver that does not answer).
class ScopedHostLookupForTest {
 public:
  explicit ScopedHostLookupForTest(HostLookupFn lookup);
  ~ScopedHostLookupForTest();
  ScopedHostLookupForTest(const ScopedHostLookupForTest&) = delete;
  ScopedHostLookupForTest& operator=(const ScopedHostLookupForTest&) = delete;

 private:
  HostLookupFn saved_;
};

// Splits "host:port" like Go's net.SplitHostPort; error is the "address ...: why" text.
struct HostPort {
  std::string host;
  std::string port;
  std::string error;
};
HostPort SplitHostPort(std::string_view hostport);

// The server name a handshake to address offers: the part before the last colon, without
// trailing dots; empty when that part is an IP address (bracketed or not).
std::string ServerNameFor(std::string_view address);

}  // namespace metrics
