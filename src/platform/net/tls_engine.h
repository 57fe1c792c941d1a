// The client side of a TLS connection over a socket of our own: OpenSSL works on a memory BIO
// pair, and every byte it exchanges with the peer passes through Flush and Fill, so that each
// socket operation keeps the dial's deadline and its errors read as Go's.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/net/deadline.h"
#include "platform/net/openssl_owned.h"
#include "platform/net/tcp_dial.h"
#include "platform/net/tls_dial.h"
#include "platform/net/tls_record_scanner.h"
#include "platform/result.h"

namespace metrics {

struct TlsConn::Impl {
  enum class Io { kOk, kTimeout, kEof, kError, kNotTls };
  struct IoStatus {
    Io code = Io::kOk;
    int err = 0;
    std::string text;  // kNotTls
  };

  explicit Impl(TcpConn conn) : tcp(std::move(conn)) {}

  // Moves everything OpenSSL queued for the peer onto the socket.
  IoStatus Flush(Deadline deadline);
  // Reads what the server sent next and hands it to OpenSSL.
  IoStatus Fill(Deadline deadline);
  // The error text of a failed read or write. A time-out of the caller's own is reported as
  // the end of its allowance; a time-out of ours as the socket operation that ran out.
  std::string IoErrorText(const IoStatus& s, std::string_view op, bool callers_timeout) const;
  // Completes the handshake, or fails with why it did not.
  platform::Result<void> Handshake(Deadline deadline, bool callers_timeout);

  TcpConn tcp;
  ssl::Owned<SSL> ssl;
  ssl::Owned<BIO> network;  // our end of the pair; OpenSSL owns the other
  ssl::Owned<X509> leaf;
  RecordScanner scanner;
};

}  // namespace metrics
