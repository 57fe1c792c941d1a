// Opening TCP connections for the network checks. Error texts keep the forms operators know
// from the logs of Go's net package ("dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp: address example.org: missing port in address").
#pragma once

#include <string>
#include <string_view>

#include "platform/net/deadline.h"
#include "platform/result.h"

namespace metrics {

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
  // Fails with "close tcp L->R: ...".
  platform::Result<void> Close();

 private:
  int fd_ = -1;
  std::string local_;
  std::string remote_;
};

// Resolves address ("host:port", "[v6]:port", the port a number or service name) and connects
// to its addresses in turn until one answers. The time-out bounds the whole dial, name
// resolution included ("dial tcp: lookup NAME: i/o timeout"), and the connects share what is
// left of it.
platform::Result<TcpConn> DialTcp(const std::string& address, DialTimeout timeout);

// DialTcp with the deadline already fixed (a TLS dial shares it with its handshake).
platform::Result<TcpConn> DialTcpUntil(const std::string& address, Deadline deadline);

}  // namespace metrics
