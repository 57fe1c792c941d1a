#include "support/tls_peer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "support/openssl_pem.h"

namespace testing_support {

TlsPeer::Session::~Session() { SSL_free(ssl_); }

long TlsPeer::Session::Read(char* buffer, size_t size) {  // NOLINT(google-runtime-int)
  const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
  if (n <= 0) ERR_clear_error();
  return n;
}

bool TlsPeer::Session::WriteAll(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

TlsPeer::TlsPeer(Options options) : ctx_(SSL_CTX_new(TLS_server_method())) {
  if (ctx_ == nullptr) throw std::runtime_error("TLS peer: no context");
  SSL_CTX_set_app_data(ctx_, this);
  if (!options.chain.empty()) {
    if (SSL_CTX_use_certificate(ctx_, ReadCertificate(options.chain[0].cert_pem).get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, ReadPrivateKey(options.chain[0].key_pem).get()) != 1) {
      SSL_CTX_free(ctx_);
      throw std::runtime_error("TLS peer: certificate and key refused");
    }
    for (size_t i = 1; i < options.chain.size(); ++i) {
      SSL_CTX_add1_chain_cert(ctx_, ReadCertificate(options.chain[i].cert_pem).get());
    }
  }
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
  SSL_CTX_set_tlsext_servername_callback(ctx_, &NoteServerName);
  if (!options.client_ca_pem.empty()) {
    X509Ptr ca = ReadCertificate(options.client_ca_pem);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca.get());
    SSL_CTX_add_client_CA(ctx_, ca.get());
    SSL_CTX_set_verify(ctx_,
                       options.client_cert_optional
                           ? SSL_VERIFY_PEER
                           : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       &CountClientCertificate);
  }
}

TlsPeer::~TlsPeer() { SSL_CTX_free(ctx_); }

std::unique_ptr<TlsPeer::Session> TlsPeer::Accept(int fd) {
  // Cleared before the hello is read, so before the client can see the handshake complete.
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_name_.clear();
  }
  auto session = std::make_unique<Session>(SSL_new(ctx_));
  SSL_set_fd(session->ssl_, fd);
  if (SSL_accept(session->ssl_) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  if (X509* client = SSL_get1_peer_certificate(session->ssl_)) {
    session->client_subject_ = SubjectText(client);
    X509_free(client);
  }
  return session;
}

std::string TlsPeer::LastServerName() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_name_;
}

int TlsPeer::NoteServerName(SSL* ssl, int* /*alert*/, void* self) {
  auto* peer = static_cast<TlsPeer*>(self);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::lock_guard<std::mutex> lock(peer->mu_);
  peer->server_name_ = sni != nullptr ? sni : "";
  return SSL_TLSEXT_ERR_OK;
}

// Runs once per certificate of a chain the client sent; the leaf counts it as presented.
int TlsPeer::CountClientCertificate(int preverify_ok, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* peer = static_cast<TlsPeer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (peer != nullptr) ++peer->client_certs_presented_;
  return preverify_ok;
}

}  // namespace testing_support
