/*
 * Turns the YAML web configuration into a WebConfig and checks passwords against the users it
 * lists. LoadWebConfig reads the file and hands its text and directory to ParseWebConfig, which
 * passes the sections in file order to ParseTls, ParseHttp, ParseRateLimit and ParseUsers. They
 * fill one shared WebConfig, and the first error ends the reading, so a partly filled one is not
 * returned. ParseTls ends by having its material judged by the caller's check. BasicAuth works on
 * its own map of users: Check tries the digest of an earlier success first and runs bcrypt only
 * when that does not fit.
 */
#include "exporter/web_config.h"

#include <crypt.h>
#include <nettle/memops.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "exporter/web_ciphers.h"
#include "platform/crypto/sha256.h"
#include "platform/gotime/duration.h"
#include "platform/text/format.h"
#include "platform/text/textutil.h"
#include "platform/yaml/yaml_reader.h"

namespace exporter {
namespace {

// Two spellings lead to kRequireAnyClientCert, so the table serves only to go from name to value;
// the way back would be ambiguous.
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
  // ApplyVersions compares positions in this table, so a new version has to be put in at its rank.
  static const auto* versions = new std::vector<TlsVersion>{
      {"TLS10", TLS1_VERSION},
      {"TLS11", TLS1_1_VERSION},
      {"TLS12", TLS1_2_VERSION},
      {"TLS13", TLS1_3_VERSION},
  };
  return *versions;
}

// Position in TlsVersions, or -1 for a name not in it: "TLS12" gives 2, "1.2" and the empty text
// give -1.
int VersionIndex(const std::string& name) {
  for (size_t i = 0; i < TlsVersions().size(); ++i) {
    if (TlsVersions()[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// The headers a file may set, and the values each takes (none listed: any), as every exporter
// sharing the format allows them.
const std::vector<std::pair<std::string, std::vector<std::string>>>& ConfigurableHeaders() {
  // Names and values are compared exactly as written here, so x-frame-options and DENY are both
  // refused.
  static const auto* headers = new std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"Content-Security-Policy", {}},
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
  };
  return *headers;
}

// Serves only the suggestion in UnknownKey: ParseWebConfig picks the sections in its own chain of
// branches, so a new section has to be added in both places.
const std::vector<std::string> kTopKeys = {"tls_server_config", "http_server_config", "rate_limit",
                                           "basic_auth_users"};
// Entries refuses a key that is not listed here. A key added to the list is read as a text by
// ReadTlsSection unless it gets a branch there, and has no effect until a later step asks for it.
const std::vector<std::string> kTlsKeys = {"cert",
                                           "key",
                                           "client_ca",
                                           "cert_file",
                                           "key_file",
                                           "client_ca_file",
                                           "client_auth_type",
                                           "client_allowed_sans",
                                           "cipher_suites",
                                           "curve_preferences",
                                           "prefer_server_cipher_suites",
                                           "min_version",
                                           "max_version"};
// ParseHttp takes a listed key other than http2 for headers, and ParseRateLimit one other than
// burst for interval, so a new key in either list needs its own branch there.
const std::vector<std::string> kHttpKeys = {"http2", "headers"};
const std::vector<std::string> kRateKeys = {"interval", "burst"};

platform::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Error{"cannot read " + path};
  std::stringstream ss;
  // An empty file sets the fail bit on ss, as nothing is inserted, but str() still gives the empty
  // text, which is returned as a success.
  ss << in.rdbuf();
  return ss.str();
}

// Joins a relative path to base_dir: "server.crt" under "conf" gives "conf/server.crt". An empty
// path stays empty, which ParseTls and ReadMaterial rely on to tell that no file was named.
std::string Resolve(const std::string& base_dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
  return base_dir + "/" + path;
}

// A bcrypt hash as crypt(3) writes it: $2a$, $2b$ or $2y$, a two-digit cost, 53 characters.
bool IsBcryptHash(const std::string& hash) {
  // The cost runs from 04 to 31, and with the 7 characters up to the third $ the whole hash has
  // 60. regex_match covers the entire text, so a trailing space is refused.
  static const std::regex re(R"(\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53})");
  return std::regex_match(hash, re);
}

// Takes the two digits after the second $: "$2y$10$" gives 10. The hash should have passed
// IsBcryptHash, since substr throws on a text shorter than four characters.
int BcryptCost(const std::string& hash) { return std::atoi(hash.substr(4, 2).c_str()); }

std::string UnknownKey(const std::string& key, const std::string& where,
                       const std::vector<std::string>& known) {
  std::string text = "unknown or unsupported key \"" + key + "\"";
  if (!where.empty()) text += " in " + where;
  const std::string nearest = platform::NearestWord(key, known);
  if (!nearest.empty()) text += "; did you mean \"" + nearest + "\"?";
  return text;
}

// The entries of a mapping in file order, refusing keys the reader does not know (a misspelt key
// would otherwise silently leave the endpoint open). A key given twice keeps its later value.
platform::Result<std::vector<std::pair<std::string, YAML::Node>>> Entries(
    const YAML::Node& node, const std::string& where, const std::vector<std::string>& known) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  // A section with nothing under it counts as an empty mapping, so its defaults stay.
  if (node.IsNull()) return out;
  if (!node.IsMap()) return platform::Error{where + " must be a mapping"};
  for (const auto& kv : node) {
    const std::string key = kv.first.Scalar();
    // An empty known list lets any key through. ParseHeaders uses that to judge the names itself
    // with its own message, and ParseUsers because user names are free.
    if (!known.empty() && std::find(known.begin(), known.end(), key) == known.end()) {
      return platform::Error{UnknownKey(key, where, known)};
    }
    const auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    // The entry takes the later place as well as the later value: keys a, b, a come out as b, a.
    if (same != out.end()) out.erase(same);
    out.emplace_back(key, kv.second);
  }
  return out;
}

// A scalar is taken as its text whatever its type, so 12 comes back as "12". A key with no value
// gives the empty text, which the caller then accepts or refuses.
platform::Result<std::string> Text(const YAML::Node& value, const std::string& key,
                                   const std::string& where) {
  if (value.IsNull()) return std::string();
  if (!value.IsScalar()) return platform::Error{"\"" + key + "\" in " + where + " must be a text"};
  return value.Scalar();
}

platform::Result<std::vector<std::string>> TextList(const YAML::Node& value, const std::string& key,
                                                    const std::string& where) {
  std::vector<std::string> out;
  if (value.IsNull()) return out;
  // A lone scalar is not taken as a list of one: for cipher_suites, X is refused and [X] is read.
  if (!value.IsSequence()) {
    return platform::Error{"\"" + key + "\" in " + where + " must be a list of texts"};
  }
  for (const YAML::Node& item : value) {
    if (!item.IsScalar()) {
      return platform::Error{"\"" + key + "\" in " + where + " must be a list of texts"};
    }
    out.push_back(item.Scalar());
  }
  return out;
}

platform::Result<bool> Bool(const YAML::Node& value, const std::string& key,
                            const std::string& where) {
  bool b = false;
  // yaml-cpp's own decoder also takes words such as yes and on, so the plain-scalar resolver has
  // to call the text a bool first. Quoted text is refused, and so is a key with no value, unlike
  // in Text and TextList.
  if (!value.IsScalar() || helpers::IsQuotedScalar(value) ||
      helpers::ResolvePlainScalar(value.Scalar()) != "bool" ||
      !YAML::convert<bool>::decode(value, b)) {
    return platform::Error{"\"" + key + "\" in " + where + " must be true or false"};
  }
  return b;
}

// The section's settings, by key; what the material check needs once the rest is valid.
struct TlsSection {
  // A key written with no value is kept with an empty text, so Has can tell it from a missing key
  // where Get gives the empty text for both.
  std::map<std::string, std::string> texts;
  std::vector<std::string> cipher_suites;
  std::vector<std::string> curves;
  bool ciphers_given = false;
  bool curves_given = false;
  bool sans_given = false;
  std::string Get(const std::string& key) const {
    const auto it = texts.find(key);
    return it == texts.end() ? std::string() : it->second;
  }
  bool Has(const std::string& key) const { return texts.count(key) != 0; }
};

// Only client_allowed_sans and prefer_server_cipher_suites go straight into out; the other
// settings need translating, resolving or defaults first and wait in the returned section.
platform::Result<TlsSection> ReadTlsSection(const YAML::Node& node, WebConfig* out) {
  const std::string where = "tls_server_config";
  auto entries = Entries(node, where, kTlsKeys);
  if (!entries) return platform::Error{entries.error()};
  TlsSection s;
  for (const auto& [key, value] : *entries) {
    if (key == "cipher_suites" || key == "curve_preferences" || key == "client_allowed_sans") {
      platform::Result<std::vector<std::string>> list = TextList(value, key, where);
      if (!list) return platform::Error{list.error()};
      if (key == "cipher_suites") {
        s.cipher_suites = std::move(*list);
        s.ciphers_given = !s.cipher_suites.empty();
      } else if (key == "curve_preferences") {
        s.curves = std::move(*list);
        s.curves_given = !s.curves.empty();
      } else {
        out->client_allowed_sans = std::move(*list);
        // An empty list counts as given here, unlike an empty cipher or curve list, so
        // client_allowed_sans: [] still needs a client_auth_type that demands a certificate.
        s.sans_given = !value.IsNull();
      }
    } else if (key == "prefer_server_cipher_suites") {
      platform::Result<bool> b = Bool(value, key, where);
      if (!b) return platform::Error{b.error()};
      out->prefer_server_cipher_suites = *b;
    } else {
      platform::Result<std::string> text = Text(value, key, where);
      if (!text) return platform::Error{text.error()};
      s.texts[key] = std::move(*text);
    }
  }
  return s;
}

// Material from a file when its path is given, else the text written inline.
platform::Result<void> ReadMaterial(const std::string& path, const std::string& inline_text,
                                    std::string* file, std::string* pem) {
  *file = path;
  if (path.empty()) {
    *pem = inline_text;
    return {};
  }
  platform::Result<std::string> text = ReadText(path);
  if (!text) return platform::Error{text.error()};
  *pem = std::move(text).value();
  return {};
}

platform::Result<void> ApplyClientAuth(const TlsSection& s, WebConfig* out) {
  const std::string auth = s.Get("client_auth_type");
  const auto it = std::find_if(ClientAuthNames().begin(), ClientAuthNames().end(),
                               [&](const auto& n) { return n.first == auth; });
  // An empty or absent type is no error: it leaves client_auth at its default, kNoClientCert.
  if (it == ClientAuthNames().end() && !auth.empty()) {
    return platform::Error{"invalid client_auth_type: " + auth};
  }
  if (it != ClientAuthNames().end()) out->client_auth = it->second;
  // The path counts as well as the text, so an empty CA file is still a CA that was named, and
  // goes on to check_tls instead of being reported as absent.
  const bool has_ca = !out->client_ca_pem.empty() || !s.Get("client_ca_file").empty();
  if (has_ca && out->client_auth == ClientAuth::kNoClientCert) {
    return platform::Error{
        "client_ca_file is set but client_auth_type does not ask for client certificates"};
  }
  if (!has_ca && (out->client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                  out->client_auth == ClientAuth::kRequireAndVerifyClientCert)) {
    return platform::Error{"client_auth_type " + auth + " needs client_ca_file"};
  }
  // The other types let a client connect without a certificate, which would leave no names to
  // compare with the list.
  if (s.sans_given && out->client_auth != ClientAuth::kRequireAnyClientCert &&
      out->client_auth != ClientAuth::kRequireAndVerifyClientCert) {
    return platform::Error{
        "client_allowed_sans requires client_auth_type to be one of RequireAnyClientCert or "
        "RequireAndVerifyClientCert"};
  }
  return {};
}

platform::Result<void> ApplyVersions(const TlsSection& s, WebConfig* out) {
  // Has decides on the default, not an empty text: min_version written with no value is looked up
  // as an empty name and refused, not read as TLS12.
  const std::string min_name = s.Has("min_version") ? s.Get("min_version") : "TLS12";
  const std::string max_name = s.Has("max_version") ? s.Get("max_version") : "TLS13";
  const int min = VersionIndex(min_name);
  const int max = VersionIndex(max_name);
  if (min < 0 || max < 0) {
    return platform::Error{"unknown TLS version: " + (min < 0 ? min_name : max_name)};
  }
  // The defaults take part too: max_version TLS11 alone has position 1, below the default minimum
  // TLS12 at 2, and is refused.
  if (min > max) {
    return platform::Error{"min_version " + min_name + " is above max_version " + max_name};
  }
  out->min_version = TlsVersions()[min].number;
  out->max_version = TlsVersions()[max].number;
  return {};
}

platform::Result<void> ApplySuitesAndCurves(const TlsSection& s, WebConfig* out) {
  std::vector<std::string> tls12;
  for (const std::string& name : s.cipher_suites) {
    const std::optional<GoCipherSuite> suite = FindGoCipherSuite(name);
    if (!suite) return platform::Error{"unknown cipher: " + name};
    // A TLS 1.3 suite is a valid name but adds nothing to OpenSSL's TLS 1.2 list.
    if (!suite->openssl_name.empty()) tls12.push_back(suite->openssl_name);
  }
  out->cipher_list.clear();
  for (const std::string& n : tls12) out->cipher_list += (out->cipher_list.empty() ? "" : ":") + n;
  // An empty cipher_list also stands for OpenSSL's default, and this flag tells the cases apart.
  // With only TLS_AES_128_GCM_SHA256 listed, tls12 is empty and the flag is true; with no
  // cipher_suites at all, ciphers_given is false and so is the flag.
  out->no_tls12_suites = s.ciphers_given && tls12.empty();
  out->curves.clear();
  for (const std::string& name : s.curves) {
    const std::optional<std::string> group = OpenSslGroupOfGoCurve(name);
    if (!group) return platform::Error{"unknown curve: " + name};
    // The colon goes in only between names: X25519 and CurveP256 become "X25519:P-256".
    out->curves += (out->curves.empty() ? "" : ":") + *group;
  }
  return {};
}

// Reads the section into out; check_tls judges its material once the rest of it is valid.
platform::Result<void> ParseTls(const YAML::Node& node, const std::string& base_dir,
                                const TlsMaterialCheck& check_tls, WebConfig* out) {
  platform::Result<TlsSection> read = ReadTlsSection(node, out);
  if (!read) return platform::Error{read.error()};
  const TlsSection& s = *read;
  const std::string cert_file = Resolve(base_dir, s.Get("cert_file"));
  const std::string key_file = Resolve(base_dir, s.Get("key_file"));
  // Certificate and key are judged separately, so a cert_file together with an inline key is
  // accepted.
  const bool has_cert = !cert_file.empty() || !s.Get("cert").empty();
  const bool has_key = !key_file.empty() || !s.Get("key").empty();
  if (!has_cert && !has_key) {
    // No server certificate: plain HTTP. TLS settings without it are a mistake that would
    // leave the endpoint open, not something to ignore.
    if (!s.Get("client_auth_type").empty() || !s.Get("client_ca_file").empty() ||
        !s.Get("client_ca").empty() || s.Has("min_version") || s.Has("max_version") ||
        s.ciphers_given || s.curves_given || s.sans_given) {
      return platform::Error{"tls_server_config needs cert_file and key_file"};
    }
    return {};
  }
  if (!has_cert) return platform::Error{"missing cert_file"};
  if (!has_key) return platform::Error{"missing key_file"};
  out->tls = true;
  // A step runs only if those before it succeeded, so the first error is the one returned. The
  // client CA is read before ApplyClientAuth, which looks at client_ca_pem to tell whether a CA
  // was given.
  platform::Result<void> step =
      ReadMaterial(cert_file, s.Get("cert"), &out->cert_file, &out->cert_pem);
  if (step) step = ReadMaterial(key_file, s.Get("key"), &out->key_file, &out->key_pem);
  if (step) {
    step = ReadMaterial(Resolve(base_dir, s.Get("client_ca_file")), s.Get("client_ca"),
                        &out->client_ca_file, &out->client_ca_pem);
  }
  if (step) step = ApplyClientAuth(s, out);
  if (step) step = ApplyVersions(s, out);
  if (step) step = ApplySuitesAndCurves(s, out);
  if (!step) return step;
  // Comes last because the check judges finished settings: material, versions, cipher list and
  // curves have to be in place.
  return check_tls(*out);
}

platform::Result<void> ParseHeaders(const YAML::Node& node, WebConfig* out) {
  auto entries = Entries(node, "headers", {});
  if (!entries) return platform::Error{entries.error()};
  out->headers.clear();
  for (auto& entry : *entries) {
    const std::string& name = entry.first;
    platform::Result<std::string> value = Text(entry.second, name, "headers");
    if (!value) return platform::Error{value.error()};
    const auto allowed = std::find_if(ConfigurableHeaders().begin(), ConfigurableHeaders().end(),
                                      [&](const auto& h) { return h.first == name; });
    if (allowed == ConfigurableHeaders().end()) {
      return platform::Error{"HTTP header " + helpers::Quote(name) + " can not be configured"};
    }
    const std::vector<std::string>& values = allowed->second;
    // An empty value fails this test for a header with listed values, such as X-Frame-Options,
    // while a header open to any value is simply left out further down.
    if (!values.empty() && std::find(values.begin(), values.end(), *value) == values.end()) {
      std::string expected;
      for (const std::string& v : values) {
        expected += (expected.empty() ? "" : " ") + helpers::Quote(v);
      }
      return platform::Error{"invalid value for " + name + ". Expected one of: [" + expected +
                             "], but got: " + helpers::Quote(*value)};
    }
    // As Go writes header values: line breaks become spaces. Other control bytes have no place
    // in these headers.
    std::replace_if(
        value->begin(), value->end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative, fall below 0x20 and be refused. Tab is let through.
    if (std::any_of(value->begin(), value->end(), [](char c) {
          return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
        })) {
      return platform::Error{"invalid value for " + name + ": control characters"};
    }
    if (!value->empty()) out->headers.emplace_back(name, std::move(*value));
  }
  return {};
}

platform::Result<void> ParseHttp(const YAML::Node& node, WebConfig* out) {
  auto entries = Entries(node, "http_server_config", kHttpKeys);
  if (!entries) return platform::Error{entries.error()};
  for (const auto& [key, value] : *entries) {
    if (key == "http2") {
      platform::Result<bool> b = Bool(value, key, "http_server_config");
      if (!b) return platform::Error{b.error()};
      out->http2 = *b;
    } else if (platform::Result<void> headers = ParseHeaders(value, out); !headers) {
      return headers;
    }
  }
  return {};
}

// interval is a Go duration ("100ms"); a plain integer counts nanoseconds, as the format's Go
// decoder reads one. burst is an integer.
platform::Result<void> ParseRateLimit(const YAML::Node& node, WebConfig* out) {
  const std::string where = "rate_limit";
  auto entries = Entries(node, where, kRateKeys);
  if (!entries) return platform::Error{entries.error()};
  for (const auto& [key, value] : *entries) {
    // Quoted digits do not count as a number: interval: 100 means 100 nanoseconds, while "100" in
    // quotes goes to ParseDuration as text.
    const bool plain = value.IsScalar() && !helpers::IsQuotedScalar(value);
    const std::optional<int64_t> number =
        plain ? helpers::PlainScalarInt(value.Scalar()) : std::nullopt;
    if (key == "burst") {
      // What is not a plain integer becomes -1 and fails the same range test as a negative number,
      // so "5" in quotes is refused. Zero passes, and the upper bound is 2147483647.
      const int64_t burst = number.value_or(-1);
      if (burst < 0 || burst > INT32_MAX) {
        return platform::Error{"\"burst\" in rate_limit must be a whole number from 0"};
      }
      out->rate_limit.burst = burst;
    } else if (number.has_value()) {
      out->rate_limit.interval = std::chrono::nanoseconds(number.value_or(0));
    } else {
      platform::Result<std::string> text = Text(value, key, where);
      if (!text) return platform::Error{text.error()};
      platform::Result<std::chrono::nanoseconds> span = metrics::ParseDuration(*text);
      if (!span) return platform::Error{"\"interval\" in rate_limit: " + span.error()};
      out->rate_limit.interval = *span;
    }
  }
  return {};
}

platform::Result<void> ParseUsers(const YAML::Node& node, WebConfig* out) {
  auto entries = Entries(node, "basic_auth_users", {});
  if (!entries) return platform::Error{entries.error()};
  for (auto& [user, value] : *entries) {
    platform::Result<std::string> hash = Text(value, user, "basic_auth_users");
    if (!hash) return platform::Error{hash.error()};
    out->basic_auth_users[user] = std::move(*hash);
  }
  // Runs once the entries are stored, so the error names the first bad user in name order, not in
  // file order. A user with no value has an empty hash and is refused here.
  for (const auto& [user, hash] : out->basic_auth_users) {
    if (!IsBcryptHash(hash)) {
      return platform::Error{"basic_auth_users: the password of " + user + " is not a bcrypt hash"};
    }
  }
  return {};
}

}  // namespace

platform::Result<WebConfig> ParseWebConfig(const std::string& text, const std::string& base_dir,
                                           const TlsMaterialCheck& check_tls) {
  WebConfig out;
  // The same bounds on anchors, aliases and depth as the configuration file's reader.
  platform::Result<YAML::Node> root = helpers::ParseYaml(text, {});
  if (!root) return platform::Error{root.error()};
  // An empty document is valid and gives the defaults: plain HTTP, no users and no rate limit.
  if (root->IsNull()) return out;
  if (!root->IsMap()) return platform::Error{"the file must be a mapping"};
  for (const auto& kv : *root) {
    const std::string key = kv.first.Scalar();
    platform::Result<void> section;
    if (key == "tls_server_config") {
      // check_tls sees out as filled so far. Sections further down the file are not in it yet, so
      // the check must not depend on them.
      section = ParseTls(kv.second, base_dir, check_tls, &out);
    } else if (key == "http_server_config") {
      section = ParseHttp(kv.second, &out);
    } else if (key == "rate_limit") {
      section = ParseRateLimit(kv.second, &out);
    } else if (key == "basic_auth_users") {
      section = ParseUsers(kv.second, &out);
    } else {
      section = platform::Error{UnknownKey(key, "", kTopKeys)};
    }
    if (!section) return platform::Error{section.error()};
  }
  return out;
}

platform::Result<WebConfig> LoadWebConfig(const std::string& path,
                                          const TlsMaterialCheck& check_tls) {
  if (path.empty()) return WebConfig{};
  const platform::Result<std::string> text = ReadText(path);
  if (!text) return platform::Error{text.error()};
  const size_t slash = path.rfind('/');
  // For "conf/web.yml" this is "conf". A bare "web.yml" gives the empty text, and paths inside the
  // file then stay relative to the working directory.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  platform::Result<WebConfig> parsed = ParseWebConfig(*text, dir, check_tls);
  if (!parsed) return platform::Error{path + ": " + parsed.error()};
  return parsed;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
  // The first of the dearest hashes: an unknown user then costs what the slowest known one does,
  // so that timing tells nothing of which names exist.
  for (const auto& [user, hash] : users_) {
    // The strict comparison keeps the first of equals: costs 10, 12 and 12 in name order leave the
    // second user's hash. With no users the decoy stays empty.
    if (decoy_hash_.empty() || BcryptCost(hash) > BcryptCost(decoy_hash_)) decoy_hash_ = hash;
  }
}

BasicAuth::Digest BasicAuth::MakeDigest(const std::string& user, const std::string& hash,
                                        const std::string& password) const {
  std::string material = user;
  // The NUL marks where a part ends. Without it, "ab" followed by "c" would give the same bytes as
  // "a" followed by "bc".
  material.push_back('\0');
  material += hash;
  material.push_back('\0');
  material += password;
  const Digest digest = helpers::Sha256(material);
  // The buffer holds the password in plain form. A memset just before the buffer is freed could be
  // optimised away; explicit_bzero is not.
  explicit_bzero(material.data(), material.size());
  return digest;
}

bool BasicAuth::CheckCached(const std::string& user, const std::string& password) {
  const auto it = users_.find(user);
  if (it == users_.end()) return false;
  const Digest digest = MakeDigest(user, it->second, password);
  // Taken only after the digest is computed, so it is held just for the lookup and the compare.
  // users_ does not change after construction and is read without a lock.
  std::lock_guard<std::mutex> lock(mu_);
  const auto cached = verified_.find(user);
  return cached != verified_.end() &&
         memeql_sec(cached->second.data(), digest.data(), digest.size()) != 0;
}

bool BasicAuth::Check(const std::string& user, const std::string& password) {
  // A hit here never takes bcrypt_mu_, so a client already accepted does not queue behind someone
  // else's slow check.
  if (CheckCached(user, password)) return true;
  const auto it = users_.find(user);
  const bool known = it != users_.end();
  const std::string& hash = known ? it->second : decoy_hash_;
  // crypt(3) reads the password as a C string: one with a NUL byte would be checked on what
  // comes before it. Such a password is refused, after the same work as any other.
  const bool has_nul = password.find('\0') != std::string::npos;
  const Digest digest = MakeDigest(user, hash, password);

  bool match = false;
  {
    // One bcrypt at a time: concurrent wrong guesses then cost one core, not all of them.
    std::lock_guard<std::mutex> lock(bcrypt_mu_);
    // crypt_data is large, so it lives on the heap, and make_unique zeroes it, as crypt_r requires
    // before its first use.
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    // On failure crypt_r gives null or, in some libraries, a short text starting with "*". The
    // lengths are compared first so that memeql_sec does not read past the end of result.
    match = result != nullptr && std::strlen(result) == hash.size() &&
            memeql_sec(result, hash.data(), hash.size()) != 0;
    // The work area may still hold data derived from the password, so it is wiped before it is
    // freed.
    explicit_bzero(data.get(), sizeof(crypt_data));
  }
  // Tested only after bcrypt has run, so that an unknown name takes as long as a wrong password.
  // Without the test of known, the password behind the decoy hash would be accepted for any
  // unknown name.
  if (!known || !match || has_nul) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps one digest per user, replacing an earlier one. A password with a NUL byte has been
  // refused by now, so its digest is not remembered.
  verified_[user] = digest;
  return true;
}

}  // namespace exporter
