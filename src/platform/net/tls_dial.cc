/*
 * Opens a TLS client connection on top of a TCP dial and keeps the server's certificate. The TCP
 * connection moves into an Impl, StartSession joins an OpenSSL session to it through a BIO pair,
 * and Handshake then runs the engine and fetches the certificate. Only after all of that succeeds
 * is a TlsConn built around the Impl; on an earlier failure the Impl's destructor releases
 * everything.
 */
#include "platform/net/tls_dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/net/tcp_dial.h"
#include "platform/net/tls_engine.h"
#include "platform/net/tls_errors.h"

namespace metrics {

namespace {

using std::chrono::nanoseconds;

SSL_CTX* ClientContext() {
  // Built on first use, shared by all dials and never freed. A failed creation is remembered too:
  // later calls get the same null.
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // Any certificate is measured, however untrusted, expired or weak its key.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // Set explicitly, because a system's OpenSSL configuration may ask for a higher level, at
    // which small keys fail the handshake even with verification off.
    SSL_CTX_set_security_level(c, 1);
    SSL_CTX_ctrl(c, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    return c;
  }();
  return ctx;
}

// A client session over conn, its network end a BIO pair of ours, ready for the handshake.
platform::Result<void> StartSession(TlsConn::Impl& impl, const std::string& address) {
  SSL_CTX* ctx = ClientContext();
  if (ctx == nullptr) return platform::Error{SslErrorText()};
  impl.ssl.reset(SSL_new(ctx));
  BIO* inner = nullptr;
  BIO* outer = nullptr;
  if (impl.ssl == nullptr || BIO_new_bio_pair(&inner, 0, &outer, 0) != 1) {
    return platform::Error{SslErrorText()};
  }
  // One BIO serves both reading and writing, and the session takes over its single reference. That
  // is why only the outer end is stored in the Impl.
  SSL_set_bio(impl.ssl.get(), inner, inner);
  impl.network.reset(outer);
  SSL_set_connect_state(impl.ssl.get());
  // OpenSSL copies the name, so the local string may go away afterwards.
  if (const std::string sni = ServerNameFor(address); !sni.empty()) {
    SSL_ctrl(impl.ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(sni.c_str()));
  }
  return {};
}

// The handshake within the dial's deadline, or within HandshakeBound() when it has none, and
// the server's certificate.
platform::Result<void> Handshake(TlsConn::Impl& impl, Deadline deadline) {
  // Also decides how a time-out is worded later. The substitute bound starts counting here, after
  // the connect.
  const bool callers_timeout = deadline.has_value();
  const Deadline handshake_deadline =
      callers_timeout ? deadline : DeadlineAfter(DialClock::now(), HandshakeBound());
  if (platform::Result<void> done = impl.Handshake(handshake_deadline, callers_timeout); !done) {
    return done;
  }
  // This call returns a reference of its own, which leaf releases.
  impl.leaf.reset(SSL_get1_peer_certificate(impl.ssl.get()));
  if (impl.leaf == nullptr) return platform::Error{"tls: server sent no certificate"};
  return {};
}

}  // namespace

TlsConn::TlsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConn::~TlsConn() = default;

X509* TlsConn::PeerCertificate() const { return impl_->leaf.get(); }
int TlsConn::fd() const { return impl_->tcp.fd(); }

platform::Result<void> TlsConn::Close() {
  // Like Go's tls.Conn.Close: the alert gets five seconds, the socket is closed either way,
  // and a close failure outranks an alert failure.
  platform::Result<void> alert;
  // OpenSSL's error queue belongs to the thread, so leftovers of other work are dropped first.
  ERR_clear_error();
  // Only puts the alert into the BIO pair; Flush has to send it before the socket is closed. The
  // peer's own close_notify is not awaited.
  SSL_shutdown(impl_->ssl.get());
  const Impl::IoStatus sent = impl_->Flush(DialClock::now() + std::chrono::seconds(5));
  if (sent.code != Impl::Io::kOk) {
    alert = platform::Error{
        "tls: failed to send closeNotify alert (but connection was closed anyway): " +
        impl_->IoErrorText(sent, "write", false)};
  }
  ERR_clear_error();
  platform::Result<void> closed = impl_->tcp.Close();
  return closed ? alert : closed;
}

platform::Result<std::unique_ptr<TlsConn>> DialTlsInsecure(const std::string& address,
                                                           DialTimeout timeout) {
  // Fixed once, so time spent on resolving and connecting is taken from the handshake.
  const Deadline deadline = DeadlineFor(timeout);
  platform::Result<TcpConn> tcp = DialTcpUntil(address, deadline);
  if (!tcp) return platform::Error{tcp.error()};
  auto impl = std::make_unique<TlsConn::Impl>(std::move(tcp).value());
  platform::Result<void> session = StartSession(*impl, address);
  if (session) session = Handshake(*impl, deadline);
  // The failure is already held as text, so the queue can be emptied for whatever uses this thread
  // next.
  ERR_clear_error();
  if (!session) return platform::Error{session.error()};
  return std::make_unique<TlsConn>(std::move(impl));
}

std::string ServerNameFor(std::string_view address) {
  // "example.org.:443" gives "example.org"; "[fe80::1%eth0]:443" gives an empty string. Brackets
  // and zone are removed only from the copy tested as an IP address, not from the returned name.
  const size_t colon = address.rfind(':');
  std::string name(address.substr(0, colon == std::string_view::npos ? address.size() : colon));
  std::string host = name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (const size_t pct = host.rfind('%'); pct != std::string::npos && pct > 0) host.resize(pct);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return "";
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

platform::Seam<std::chrono::nanoseconds>& HandshakeBoundSeam() {
  static platform::Seam<std::chrono::nanoseconds> seam(kDefaultHandshakeBound);
  return seam;
}

std::chrono::nanoseconds HandshakeBound() { return HandshakeBoundSeam().Get(); }

}  // namespace metrics
