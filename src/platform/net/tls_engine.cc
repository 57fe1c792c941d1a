/*
 * Drives OpenSSL's handshake while doing the socket work itself. Each round of the loop lets
 * OpenSSL advance, flushes what it wrote into the BIO pair to the socket and, if it wants input,
 * fills the pair from one receive. Incoming bytes pass the record scanner before OpenSSL sees
 * them, and its state also decides how an end of stream is worded.
 */
#include "platform/net/tls_engine.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/net/tls_errors.h"
#include "platform/text/errno_text.h"

namespace metrics {

using Io = TlsConn::Impl::Io;
using IoStatus = TlsConn::Impl::IoStatus;

namespace {

IoStatus SendAll(int fd, const char* data, size_t n, Deadline deadline) {
  size_t off = 0;
  while (off < n) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of SIGPIPE. Sending
    // is tried before waiting, so the deadline matters only once the socket's buffer is full.
    const ssize_t w = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Io::kError, errno, ""};
    if (!WaitFor(fd, POLLOUT, deadline)) return {Io::kTimeout, 0, ""};
  }
  return {};
}

}  // namespace

IoStatus TlsConn::Impl::Flush(Deadline deadline) {
  std::array<char, 16384> buf{};
  for (;;) {
    const int n = BIO_read(network.get(), buf.data(), static_cast<int>(buf.size()));
    // Nothing left in the pair, which is the normal end.
    if (n <= 0) return {};
    IoStatus sent = SendAll(tcp.fd(), buf.data(), static_cast<size_t>(n), deadline);
    if (sent.code != Io::kOk) return sent;
  }
}

IoStatus TlsConn::Impl::Fill(Deadline deadline) {
  std::array<unsigned char, 16384> buf{};
  // Reading no more than the pair is sure to accept means the BIO_write below takes all of it;
  // further bytes stay in the kernel. With no room, returning success lets OpenSSL consume what it
  // already has.
  const size_t room = std::min(BIO_ctrl_get_write_guarantee(network.get()), buf.size());
  if (room == 0) return {};
  for (;;) {
    const ssize_t n = ::recv(tcp.fd(), buf.data(), room, 0);
    if (n == 0) return {Io::kEof, 0, ""};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {Io::kError, errno, ""};
      if (!WaitFor(tcp.fd(), POLLIN, deadline)) return {Io::kTimeout, 0, ""};
      continue;
    }
    // Scanned first, so that a peer not speaking TLS is reported in the scanner's words and its
    // bytes never reach OpenSSL.
    const platform::Result<void> scanned = scanner.Feed(buf.data(), static_cast<size_t>(n));
    if (!scanned) return {Io::kNotTls, 0, scanned.error()};
    BIO_write(network.get(), buf.data(), static_cast<int>(n));
    return {};
  }
}

std::string TlsConn::Impl::IoErrorText(const IoStatus& s, std::string_view op,
                                       bool callers_timeout) const {
  switch (s.code) {
    case Io::kTimeout:
      return callers_timeout ? "context deadline exceeded" : tcp.OpPrefix(op) + "i/o timeout";
    case Io::kEof:
      // A stream that ends between records is a plain end; one cut off inside a record is
      // unexpected.
      return scanner.AtBoundary() ? "EOF" : "unexpected EOF";
    case Io::kError:
      return tcp.OpPrefix(op) + std::string(op) + ": " + helpers::LowerErrnoText(s.err);
    case Io::kNotTls:
      return s.text;
    case Io::kOk:
      break;
  }
  return "";
}

platform::Result<void> TlsConn::Impl::Handshake(Deadline deadline, bool callers_timeout) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry could make it
    // misjudge this call.
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl.get());
    const int ssl_err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    std::string ssl_text =
        ssl_err == SSL_ERROR_SSL || ssl_err == SSL_ERROR_SYSCALL ? SslErrorText() : "";
    // ClientHello, Finished or an alert about our failure: all go out first.
    const IoStatus sent = Flush(deadline);
    // OpenSSL's reason comes before a failed send, which is often just a consequence of it.
    if (!ssl_text.empty()) return platform::Error{std::move(ssl_text)};
    if (sent.code != Io::kOk) return platform::Error{IoErrorText(sent, "write", callers_timeout)};
    // Checked after the flush, so success also means that our last handshake message has been
    // handed to the socket.
    if (ssl_err == SSL_ERROR_NONE) return {};
    // The peer said close_notify before the handshake was done: an end of stream.
    if (ssl_err == SSL_ERROR_ZERO_RETURN) return platform::Error{"EOF"};
    if (ssl_err == SSL_ERROR_WANT_READ) {
      const IoStatus got = Fill(deadline);
      if (got.code != Io::kOk) return platform::Error{IoErrorText(got, "read", callers_timeout)};
      continue;
    }
    // On WANT_WRITE the loop simply goes round again, as the flush has made room in the pair.
    if (ssl_err != SSL_ERROR_WANT_WRITE) return platform::Error{"tls: handshake failed"};
  }
}

}  // namespace metrics
