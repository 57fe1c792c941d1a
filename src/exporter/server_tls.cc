#include "exporter/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

#include "platform/net/openssl_owned.h"

namespace exporter {
namespace {

constexpr char kCertAndKey[] = "cert_file and key_file: ";
constexpr char kClientCa[] = "client_ca_file: ";
// Sessions are resumed only by the context that made them; OpenSSL refuses to resume a session
// of a server that asks for client certificates unless the context is named.
constexpr char kSessionContext[] = "korrin-exporter";

using Bio = metrics::ssl::Owned<BIO>;
using X509Ptr = metrics::ssl::Owned<X509>;
using Pkey = metrics::ssl::Owned<EVP_PKEY>;
using Ctx = metrics::ssl::Owned<SSL_CTX>;

// Keys are read without a passphrase: an encrypted key is an error, never a prompt on the
// terminal (OpenSSL's default when no callback is given).
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return 0; }

// Client certificates are taken whatever their issuer: OpenSSL still checks that the client
// holds the key, but the chain's verdict is ignored.
int AcceptAnyChain(int /*preverify_ok*/, X509_STORE_CTX* /*store*/) { return 1; }

// OpenSSL's reason for the oldest queued error, the root cause (e.g. "key values mismatch"),
// and an empty queue after it. Reasons never quote the data read, so no key material leaks.
std::string Reason() {
  const unsigned long e = ERR_peek_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// True when the last failed PEM read found no further PEM block: the end of the text rather
// than a damaged certificate.
bool EndOfPem() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

Bio MemoryBio(const std::string& text) {
  if (text.size() > INT_MAX) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first certificate is the server's; those after it are sent as its chain.
platform::Result<void> UseCertificates(SSL_CTX* ctx, const std::string& pem) {
  const Bio bio = MemoryBio(pem);
  if (!bio) return platform::Error{kCertAndKey + Reason()};
  const X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!leaf) return platform::Error{kCertAndKey + ("cannot read the certificate: " + Reason())};
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return platform::Error{kCertAndKey + Reason()};
  }
  for (;;) {
    X509Ptr extra(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!extra) break;
    // The context takes the certificate over only when adding it succeeds.
    if (SSL_CTX_ctrl(ctx, SSL_CTRL_EXTRA_CHAIN_CERT, 0, extra.get()) != 1) {
      return platform::Error{kCertAndKey + Reason()};
    }
    static_cast<void>(extra.release());
  }
  if (!EndOfPem()) {
    return platform::Error{kCertAndKey + ("cannot read a chain certificate: " + Reason())};
  }
  ERR_clear_error();
  return {};
}

platform::Result<void> UseKey(SSL_CTX* ctx, const std::string& pem) {
  const Bio bio = MemoryBio(pem);
  const Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                     : nullptr);
  if (!key) return platform::Error{kCertAndKey + ("cannot read the private key: " + Reason())};
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return platform::Error{kCertAndKey + Reason()};
  }
  return {};
}

// Every certificate in pem becomes a trust anchor for client certificates and a CA name offered
// to clients choosing one.
platform::Result<void> UseClientCas(SSL_CTX* ctx, const std::string& pem) {
  if (pem.empty()) return {};
  const Bio bio = MemoryBio(pem);
  if (!bio) return platform::Error{kClientCa + Reason()};
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  for (;;) {
    const X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!ca) break;
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
      return platform::Error{kClientCa + Reason()};
    }
    ++count;
  }
  if (!EndOfPem()) return platform::Error{kClientCa + Reason()};
  ERR_clear_error();
  if (count == 0) return platform::Error{std::string(kClientCa) + "no certificate found"};
  return {};
}

// The web configuration's client_auth_type as Go's crypto/tls applies it.
void SetClientAuth(SSL_CTX* ctx, ClientAuth auth) {
  switch (auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      return;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyChain);
      return;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyChain);
      return;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      return;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      return;
  }
}

platform::Result<void> SetVersions(SSL_CTX* ctx, const WebConfig& web) {
  if (SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, web.min_version, nullptr) != 1 ||
      SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, web.max_version, nullptr) != 1) {
    // OpenSSL queues no reason for a version it does not know.
    ERR_clear_error();
    return platform::Error{"TLS versions: not supported by this OpenSSL"};
  }
  // OpenSSL's default security level refuses TLS 1.0 and 1.1 (and their SHA-1 signatures); a
  // file that allows them means them, as it would with Go.
  if (web.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  return {};
}

}  // namespace

platform::Result<std::unique_ptr<ServerTls>> ServerTls::Make(const WebConfig& web) {
  ERR_clear_error();
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return platform::Error{"cannot make a TLS context: " + Reason()};
  platform::Result<void> step = UseCertificates(ctx.get(), web.cert_pem);
  if (step) step = UseKey(ctx.get(), web.key_pem);
  if (step) step = UseClientCas(ctx.get(), web.client_ca_pem);
  if (step) step = SetVersions(ctx.get(), web);
  if (!step) return platform::Error{step.error()};
  SetClientAuth(ctx.get(), web.client_auth);
  if (SSL_CTX_set_session_id_context(ctx.get(),
                                     reinterpret_cast<const unsigned char*>(kSessionContext),
                                     sizeof kSessionContext - 1) != 1) {
    return platform::Error{"cannot name the TLS session context: " + Reason()};
  }
  // The chain sent is the one in cert_file: OpenSSL would otherwise complete it from the store
  // of client CAs. Idle keep-alive connections (a scraper's, between scrapes) give their buffers
  // back.
  SSL_CTX_ctrl(ctx.get(), SSL_CTRL_MODE, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS,
               nullptr);
  return std::unique_ptr<ServerTls>(new ServerTls(ctx.release()));
}

ServerTls::~ServerTls() { SSL_CTX_free(ctx_); }

ssl_st* ServerTls::NewSession() const {
  SSL* session = SSL_new(ctx_);
  if (session != nullptr) SSL_set_accept_state(session);
  return session;
}

platform::Result<void> CheckTlsMaterial(const WebConfig& web) {
  const platform::Result<std::unique_ptr<ServerTls>> tls = ServerTls::Make(web);
  if (!tls) return platform::Error{tls.error()};
  return {};
}

platform::Result<WebConfig> LoadCheckedWebConfig(const std::string& path) {
  return LoadWebConfig(path, CheckTlsMaterial);
}

}  // namespace exporter
