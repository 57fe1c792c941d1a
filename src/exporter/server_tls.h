// The endpoint's TLS: an OpenSSL server context built from the web configuration. The header
// names OpenSSL's types only, so the endpoint's users need not include OpenSSL.
#pragma once

#include <memory>
#include <string>

#include "exporter/web_config.h"
#include "platform/result.h"

struct ssl_st;
struct ssl_ctx_st;

namespace exporter {

class ServerTls {
 public:
  // Certificate (with any chain certificates after it in cert_pem), key, client CAs, protocol
  // versions and the client-certificate policy. Errors read e.g. "cert_file and key_file:
  // <OpenSSL's reason>", "client_ca_file: <reason>" or "client_ca_file: no certificate found".
  static platform::Result<std::unique_ptr<ServerTls>> Make(const WebConfig& web);
  ~ServerTls();  // frees the context
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  // A server-side session for one accepted connection, already in the accepting state (the
  // caller owns it and frees it with SSL_free); nullptr on failure.
  ssl_st* NewSession() const;

 private:
  explicit ServerTls(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// Builds the server's context once from the material of a tls_server_config section, so that a
// bad certificate, key or CA file is an error of the web configuration file (at start-up)
// rather than a failed handshake.
platform::Result<void> CheckTlsMaterial(const WebConfig& web);

// The web configuration file as the endpoint serves it: read, with its TLS material checked.
platform::Result<WebConfig> LoadCheckedWebConfig(const std::string& path);

}  // namespace exporter
