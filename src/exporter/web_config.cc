#include "exporter/web_config.h"

#include <crypt.h>
#include <nettle/memops.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/crypto/sha256.h"

namespace exporter {
namespace {

const std::vector<std::pair<std::string, ClientAuth>>& ClientAuthNames() {
  static const auto* names = new std::vector<std::pair<std::string, ClientAuth>>{
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"RequireClientCert", ClientAuth::kRequireAnyClientCert},  // older spelling
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  };
  return *names;
}

struct TlsVersion {
  std::string name;  // as the file writes it
  int number;        // OpenSSL's
};

// Protocol versions in ascending order.
const std::vector<TlsVersion>& TlsVersions() {
  static const auto* versions = new std::vector<TlsVersion>{
      {"TLS10", TLS1_VERSION},
      {"TLS11", TLS1_1_VERSION},
      {"TLS12", TLS1_2_VERSION},
      {"TLS13", TLS1_3_VERSION},
  };
  return *versions;
}

int VersionIndex(const std::string& name) {
  for (size_t i = 0; i < TlsVersions().size(); ++i) {
    if (TlsVersions()[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

platform::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Error{"cannot read " + path};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Resolve(const std::string& base_dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
  return base_dir + "/" + path;
}

// A bcrypt hash as crypt(3) writes it: $2a$, $2b$ or $2y$, a two-digit cost, 53 characters.
bool IsBcryptHash(const std::string& hash) {
  static const std::regex re(R"(\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53})");
  return std::regex_match(hash, re);
}

// Scalars under a mapping, refusing keys the reader does not know (a misspelt key would
// otherwise silently leave the endpoint open). A key given twice keeps its later value.
platform::Result<std::map<std::string, std::string>> ReadMap(
    const YAML::Node& node, const std::string& where, const std::vector<std::string>& known) {
  std::map<std::string, std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsMap()) return platform::Error{where + " must be a mapping"};
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    if (!known.empty() && std::find(known.begin(), known.end(), key) == known.end()) {
      return platform::Error{"unknown or unsupported key \"" + key + "\" in " + where};
    }
    if (!kv.second.IsScalar()) {
      return platform::Error{"\"" + key + "\" in " + where + " must be a text"};
    }
    out[key] = kv.second.Scalar();
  }
  return out;
}

std::string Get(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Reads the section into out; check_tls judges its material once the rest of it is valid.
platform::Result<void> ParseTls(const YAML::Node& node, const std::string& base_dir,
                                const TlsMaterialCheck& check_tls, WebConfig* out) {
  platform::Result<std::map<std::string, std::string>> read =
      ReadMap(node, "tls_server_config",
              {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
               "max_version"});
  if (!read) return platform::Error{read.error()};
  std::map<std::string, std::string>& tls = *read;
  const std::string cert_file = Resolve(base_dir, Get(tls, "cert_file"));
  const std::string key_file = Resolve(base_dir, Get(tls, "key_file"));
  const std::string ca_file = Resolve(base_dir, Get(tls, "client_ca_file"));
  const std::string auth = Get(tls, "client_auth_type");
  if (cert_file.empty() && key_file.empty()) {
    // No server certificate: plain HTTP. Client certificate settings without it are a mistake
    // that would leave the endpoint open, not something to ignore.
    if (!auth.empty() || !ca_file.empty() || tls.count("min_version") != 0 ||
        tls.count("max_version") != 0) {
      return platform::Error{"tls_server_config needs cert_file and key_file"};
    }
    return {};
  }
  if (cert_file.empty() || key_file.empty()) {
    return platform::Error{cert_file.empty() ? "missing cert_file" : "missing key_file"};
  }
  out->tls = true;
  for (const auto& [path, pem] :
       {std::pair{cert_file, &out->cert_pem}, std::pair{key_file, &out->key_pem},
        std::pair{ca_file, &out->client_ca_pem}}) {
    if (path.empty()) continue;  // client_ca_file alone may be left out
    platform::Result<std::string> text = ReadText(path);
    if (!text) return platform::Error{text.error()};
    *pem = std::move(text).value();
  }

  bool known = auth.empty();
  for (const auto& [name, value] : ClientAuthNames()) {
    if (name == auth) {
      out->client_auth = value;
      known = true;
    }
  }
  if (!known) return platform::Error{"invalid client_auth_type: " + auth};
  if (!ca_file.empty() && out->client_auth == ClientAuth::kNoClientCert) {
    return platform::Error{
        "client_ca_file is set but client_auth_type does not ask for client certificates"};
  }
  if (ca_file.empty() && (out->client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                          out->client_auth == ClientAuth::kRequireAndVerifyClientCert)) {
    return platform::Error{"client_auth_type " + auth + " needs client_ca_file"};
  }

  const std::string min_name = tls.count("min_version") != 0 ? tls["min_version"] : "TLS12";
  const std::string max_name = tls.count("max_version") != 0 ? tls["max_version"] : "TLS13";
  const int min = VersionIndex(min_name);
  const int max = VersionIndex(max_name);
  if (min < 0 || max < 0) {
    return platform::Error{"unknown TLS version: " + (min < 0 ? min_name : max_name)};
  }
  if (min > max) {
    return platform::Error{"min_version " + min_name + " is above max_version " + max_name};
  }
  out->min_version = TlsVersions()[min].number;
  out->max_version = TlsVersions()[max].number;
  return check_tls(*out);
}

}  // namespace

platform::Result<WebConfig> ParseWebConfig(const std::string& text, const std::string& base_dir,
                                           const TlsMaterialCheck& check_tls) {
  WebConfig out;
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return platform::Error{"yaml: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")"};
  }
  if (root.IsNull()) return out;
  if (!root.IsMap()) return platform::Error{"the file must be a mapping"};
  for (const auto& kv : root) {
    const std::string key = kv.first.as<std::string>();
    if (key == "tls_server_config") {
      if (platform::Result<void> tls = ParseTls(kv.second, base_dir, check_tls, &out); !tls) {
        return platform::Error{tls.error()};
      }
    } else if (key == "basic_auth_users") {
      platform::Result<std::map<std::string, std::string>> users =
          ReadMap(kv.second, "basic_auth_users", {});
      if (!users) return platform::Error{users.error()};
      for (auto& [user, hash] : *users) out.basic_auth_users[user] = std::move(hash);
      for (const auto& [user, hash] : out.basic_auth_users) {
        if (!IsBcryptHash(hash)) {
          return platform::Error{"basic_auth_users: the password of " + user +
                                 " is not a bcrypt hash"};
        }
      }
    } else {
      return platform::Error{"unknown or unsupported key \"" + key + "\""};
    }
  }
  return out;
}

platform::Result<WebConfig> LoadWebConfig(const std::string& path,
                                          const TlsMaterialCheck& check_tls) {
  if (path.empty()) return WebConfig{};
  const platform::Result<std::string> text = ReadText(path);
  if (!text) return platform::Error{text.error()};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  platform::Result<WebConfig> parsed = ParseWebConfig(*text, dir, check_tls);
  if (!parsed) return platform::Error{path + ": " + parsed.error()};
  return parsed;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
  if (!users_.empty()) dummy_hash_ = users_.begin()->second;
}

BasicAuth::Digest BasicAuth::MakeDigest(const std::string& user, const std::string& hash,
                                        const std::string& password) const {
  std::string material = user;
  material.push_back('\0');
  material += hash;
  material.push_back('\0');
  material += password;
  const Digest digest = helpers::Sha256(material);
  explicit_bzero(material.data(), material.size());
  return digest;
}

bool BasicAuth::CheckCached(const std::string& user, const std::string& password) {
  const auto it = users_.find(user);
  if (it == users_.end()) return false;
  const Digest digest = MakeDigest(user, it->second, password);
  std::lock_guard<std::mutex> lock(mu_);
  const auto cached = verified_.find(user);
  return cached != verified_.end() &&
         memeql_sec(cached->second.data(), digest.data(), digest.size()) != 0;
}

bool BasicAuth::Check(const std::string& user, const std::string& password) {
  if (CheckCached(user, password)) return true;
  const auto it = users_.find(user);
  const bool known = it != users_.end();
  const std::string& hash = known ? it->second : dummy_hash_;
  const Digest digest = MakeDigest(user, hash, password);

  bool match = false;
  {
    // One bcrypt at a time: concurrent wrong guesses then cost one core, not all of them.
    std::lock_guard<std::mutex> lock(bcrypt_mu_);
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    match = result != nullptr && std::strlen(result) == hash.size() &&
            memeql_sec(result, hash.data(), hash.size()) != 0;
    explicit_bzero(data.get(), sizeof(crypt_data));
  }
  if (!known || !match) return false;
  std::lock_guard<std::mutex> lock(mu_);
  verified_[user] = digest;
  return true;
}

}  // namespace exporter
