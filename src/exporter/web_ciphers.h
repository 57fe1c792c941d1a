// The names the shared web configuration format gives cipher suites and curves (Go's
// crypto/tls names), and what OpenSSL calls them.
#pragma once

#include <optional>
#include <string>

namespace exporter {

struct GoCipherSuite {
  std::string go_name;       // "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"
  std::string openssl_name;  // "ECDHE-RSA-AES128-GCM-SHA256"; empty for a TLS 1.3 suite
};

// One of the suites Go's tls.CipherSuites() lists (those the format accepts); none otherwise.
std::optional<GoCipherSuite> FindGoCipherSuite(const std::string& go_name);

// OpenSSL's group name of a Go curve name ("CurveP256" is "P-256"); none for an unknown name.
std::optional<std::string> OpenSslGroupOfGoCurve(const std::string& go_name);

}  // namespace exporter
