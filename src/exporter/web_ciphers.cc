/*
 * Translates the cipher suite and curve names of the web configuration into OpenSSL's names by
 * searching two fixed tables. An unknown name gives nullopt, which the configuration reader turns
 * into an error, while a TLS 1.3 suite is found but carries an empty OpenSSL name. Both tables are
 * built on first use.
 */
#include "exporter/web_ciphers.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace exporter {
namespace {

// Go's tls.CipherSuites() as Debian's Go lists it. TLS 1.3 suites are accepted but, as in Go,
// not configurable: they have no OpenSSL name here.
const std::vector<GoCipherSuite>& Suites() {
  // Never freed, so the reference handed out stays valid even while static objects are destroyed
  // at exit.
  static const auto* suites = new std::vector<GoCipherSuite>{
      {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
      {"TLS_AES_128_GCM_SHA256", ""},
      {"TLS_AES_256_GCM_SHA384", ""},
      {"TLS_CHACHA20_POLY1305_SHA256", ""},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
  };
  return *suites;
}

}  // namespace

std::optional<GoCipherSuite> FindGoCipherSuite(const std::string& go_name) {
  const auto it = std::find_if(Suites().begin(), Suites().end(),
                               [&](const GoCipherSuite& s) { return s.go_name == go_name; });
  // Only the Go column is searched: "AES128-SHA" is not found, although it is an OpenSSL name in
  // the table.
  if (it == Suites().end()) return std::nullopt;
  return *it;
}

std::optional<std::string> OpenSslGroupOfGoCurve(const std::string& go_name) {
  static const auto* curves = new std::vector<std::pair<std::string, std::string>>{
      {"CurveP256", "P-256"},
      {"CurveP384", "P-384"},
      {"CurveP521", "P-521"},
      {"X25519", "X25519"},
  };
  const auto it = std::find_if(curves->begin(), curves->end(),
                               [&](const auto& c) { return c.first == go_name; });
  // The match is exact, so "CurveP256" gives "P-256" but "P-256" itself gives none; X25519 has the
  // same name on both sides.
  if (it == curves->end()) return std::nullopt;
  return it->second;
}

}  // namespace exporter
