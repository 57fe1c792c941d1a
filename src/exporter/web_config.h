// The web configuration file shared by Prometheus exporters: TLS for the endpoint, HTTP headers,
// a rate limit and basic authentication.
//
//   tls_server_config:
//     cert_file: server.crt          # or cert: <PEM text>
//     key_file: server.key           # or key: <PEM text>
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients.crt    # or client_ca: <PEM text>
//     client_allowed_sans: [prometheus.example.org]
//     min_version: TLS12
//     cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]
//     curve_preferences: [X25519, CurveP256]
//   http_server_config:
//     headers: {X-Frame-Options: deny}
//   rate_limit: {interval: 100ms, burst: 20}
//   basic_auth_users:
//     prometheus: $2y$10$...   # bcrypt
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/result.h"

namespace exporter {

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// A token bucket: one request every interval on average, burst at once.
struct RateLimit {
  std::chrono::nanoseconds interval{0};  // zero or below: no limit
  int64_t burst = 0;
  bool Enabled() const { return interval.count() > 0; }
  bool operator==(const RateLimit&) const = default;
};

struct WebConfig {
  bool tls = false;
  // PEM texts, read when the file is loaded so that every problem shows at once.
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;
  // The files they came from (paths resolved), watched for renewals; empty for material written
  // inline.
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  // A client certificate must carry one of these (DNS, e-mail, IP or URI) exactly; empty: any.
  std::vector<std::string> client_allowed_sans;
  // OpenSSL's names of the TLS 1.2 suites allowed, ':'-joined; empty: OpenSSL's default. TLS 1.3
  // suites are not configurable, as in Go.
  std::string cipher_list;
  // cipher_suites named only TLS 1.3 suites: no TLS 1.2 suite is left.
  bool no_tls12_suites = false;
  std::string curves;  // OpenSSL's group list ("X25519:P-256"); empty: OpenSSL's default
  bool prefer_server_cipher_suites = true;
  // Allowed protocol versions, as OpenSSL numbers them (TLS1_2_VERSION is 0x0303).
  int min_version = 0x0303;
  int max_version = 0x0304;
  bool http2 = true;  // accepted for the shared format; the endpoint speaks HTTP/1.1
  // Sent on every answer, in file order; blank values are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  RateLimit rate_limit;
  std::map<std::string, std::string> basic_auth_users;  // user -> bcrypt hash
};

// Checks the TLS material (certificate, key, client CAs, versions, suites) of a
// tls_server_config section just read. The reader calls it at once, so that its error stands
// where the section does among the file's problems; the endpoint's TLS side supplies it
// (server_tls.h), since only building the server's context tells whether the material serves.
using TlsMaterialCheck = std::function<platform::Result<void>(const WebConfig&)>;

// Reads and checks the file (paths inside it are relative to its directory). An empty path is
// the plain HTTP endpoint without authentication. Errors name the file.
platform::Result<WebConfig> LoadWebConfig(const std::string& path,
                                          const TlsMaterialCheck& check_tls);

// The same over YAML text; base_dir resolves relative paths.
platform::Result<WebConfig> ParseWebConfig(const std::string& text, const std::string& base_dir,
                                           const TlsMaterialCheck& check_tls);

// Checks user and password against the bcrypt hashes. bcrypt is slow by design, so a success
// is remembered (as a SHA-256 digest, never the password) and the next scrape with the same
// credentials costs a hash and a constant-time compare.
class BasicAuth {
 public:
  explicit BasicAuth(std::map<std::string, std::string> users);
  bool Enabled() const { return !users_.empty(); }
  const std::map<std::string, std::string>& users() const { return users_; }
  bool Check(const std::string& user, const std::string& password);
  // True when these exact credentials were accepted before; cheap (no bcrypt). A false answer
  // means only that Check has to decide.
  bool CheckCached(const std::string& user, const std::string& password);

 private:
  using Digest = helpers::Sha256Digest;
  Digest MakeDigest(const std::string& user, const std::string& hash,
                    const std::string& password) const;
  std::map<std::string, std::string> users_;
  // Checked for unknown users so that they take as long as the dearest known one.
  std::string decoy_hash_;
  std::mutex bcrypt_mu_;
  std::mutex mu_;                           // guards verified_
  std::map<std::string, Digest> verified_;  // user -> digest of the last accepted credentials
};

}  // namespace exporter
