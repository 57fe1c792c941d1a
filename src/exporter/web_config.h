// The web configuration file shared by Prometheus exporters: TLS for the endpoint and basic
// authentication.
//
//   tls_server_config:
//     cert_file: server.crt
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients.crt
//     min_version: TLS12
//   basic_auth_users:
//     prometheus: $2y$10$...   # bcrypt
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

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

struct WebConfig {
  bool tls = false;
  // PEM texts, read when the file is loaded so that every problem shows at start-up.
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  // Allowed protocol versions, as OpenSSL numbers them (TLS1_2_VERSION is 0x0303).
  int min_version = 0x0303;
  int max_version = 0x0304;
  std::map<std::string, std::string> basic_auth_users;  // user -> bcrypt hash
};

// Checks the TLS material (certificate, key, client CAs, versions) of a tls_server_config
// section just read. The reader calls it at once, so that its error stands where the section
// does among the file's problems; the endpoint's TLS side supplies it (server_tls.h), since only
// building the server's context tells whether the material serves.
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
  bool Check(const std::string& user, const std::string& password);
  // True when these exact credentials were accepted before; cheap (no bcrypt). A false answer
  // means only that Check has to decide.
  bool CheckCached(const std::string& user, const std::string& password);

 private:
  using Digest = helpers::Sha256Digest;
  Digest MakeDigest(const std::string& user, const std::string& hash,
                    const std::string& password) const;
  std::map<std::string, std::string> users_;
  std::string dummy_hash_;  // checked for unknown users so that they take as long
  std::mutex bcrypt_mu_;
  std::mutex mu_;                           // guards verified_
  std::map<std::string, Digest> verified_;  // user -> digest of the last accepted credentials
};

}  // namespace exporter
