// The server side of TLS for the tests' loopback peers: the certificate chain it presents, an
// optional authority client certificates must be signed by, and what each client offered (its
// server name, its certificate). The loopback peers and the HTTP test server both use it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/certificates.h"

// OpenSSL's types, named without its headers.
struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

namespace testing_support {

class TlsPeer {
 public:
  struct Options {
    // The server's certificate first, then any intermediates.
    std::vector<TestCertificate> chain{};
    // PEM of the CA a client certificate must be signed by; empty: none is asked for.
    std::string client_ca_pem{};
    // With a client CA: a client may also come without a certificate (checked when sent).
    bool client_cert_optional = false;
  };

  // One accepted connection after its handshake; the socket stays the caller's.
  class Session {
   public:
    explicit Session(ssl_st* ssl) : ssl_(ssl) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Up to size bytes into buffer; <= 0 at the end of the stream or on an error.
    long Read(char* buffer, size_t size);  // NOLINT(google-runtime-int): like recv
    bool WriteAll(const std::string& data);
    // Subject of the client's certificate in RFC 2253 form; empty when it sent none.
    const std::string& ClientSubject() const { return client_subject_; }

   private:
    friend class TlsPeer;
    ssl_st* ssl_;
    std::string client_subject_;
  };

  // Throws std::runtime_error when OpenSSL refuses the chain.
  explicit TlsPeer(Options options);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // The server's handshake on fd; nullptr when it failed.
  std::unique_ptr<Session> Accept(int fd);

  // The server name the last client offered ("" for none).
  std::string LastServerName() const;
  // How many client certificates arrived in handshakes, including handshakes that failed
  // afterwards (a client that gave up on the server's certificate must have sent none).
  size_t ClientCertificatesPresented() const { return client_certs_presented_.load(); }

 private:
  static int CountClientCertificate(int preverify_ok, x509_store_ctx_st* store);
  static int NoteServerName(ssl_st* ssl, int* alert, void* self);

  ssl_ctx_st* ctx_ = nullptr;
  std::atomic<size_t> client_certs_presented_{0};
  mutable std::mutex mu_;
  std::string server_name_;
};

}  // namespace testing_support
