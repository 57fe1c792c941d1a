// The endpoint's TLS: an OpenSSL server context built from the web configuration. The header
// names OpenSSL's types only, so the endpoint's users need not include OpenSSL.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "exporter/web_config.h"
#include "platform/result.h"

struct ssl_st;
struct ssl_ctx_st;

namespace exporter {

class ServerTls {
 public:
  // Certificate (with any chain certificates after it in cert_pem), key, client CAs, protocol
  // versions, suites, curves and the client-certificate policy. Errors read e.g. "cert_file and
  // key_file: <OpenSSL's reason>", "client_ca_file: <reason>" or "client_ca_file: no
  // certificate found".
  static platform::Result<std::unique_ptr<ServerTls>> Make(const WebConfig& web);
  ~ServerTls();  // frees the context
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  // A server-side session for one accepted connection, already in the accepting state (the
  // caller owns it and frees it with SSL_free); nullptr on failure. First, at most once a
  // second, the certificate, key and client CA files are read again: changed material that
  // serves is used from this session on; material that does not keeps the current one and is
  // logged once.
  ssl_st* NewSession();
  // Whether web asks for exactly the settings and material this serves (a reload that changed
  // nothing of them keeps this, and with it the sessions clients may resume).
  bool Serves(const WebConfig& web);

 private:
  ServerTls(ssl_ctx_st* ctx, WebConfig web) : ctx_(ctx), web_(std::move(web)) {}
  void FollowFiles();
  std::mutex mu_;  // guards all below
  ssl_ctx_st* ctx_;
  WebConfig web_;  // the settings, and the material in use
  std::chrono::steady_clock::time_point last_look_;
  std::string refused_;  // digest of the material last refused, so that it is logged once
};

// Builds the server's context once from the material of a tls_server_config section, so that a
// bad certificate, key or CA file is an error of the web configuration file (at start-up)
// rather than a failed handshake.
platform::Result<void> CheckTlsMaterial(const WebConfig& web);

// The web configuration file as the endpoint serves it: read, with its TLS material checked.
platform::Result<WebConfig> LoadCheckedWebConfig(const std::string& path);

}  // namespace exporter
