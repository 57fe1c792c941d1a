// Test certificates, made in memory with OpenSSL: certificate authorities, server and client
// certificates signed by them, and self-signed ones no authority vouches for. Every key is P-256.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// A certificate and its private key, both PEM.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

struct CertificateOptions {
  std::string common_name = "localhost";
  std::string organization{};  // O= of the subject when not empty
  std::vector<std::string> dns_names{};
  std::vector<std::string> ip_addresses{};
  bool ca = false;      // may sign other certificates
  bool client = false;  // extended key usage clientAuth instead of serverAuth
  // Validity window relative to now.
  std::chrono::seconds not_before{-std::chrono::hours(24)};
  std::chrono::seconds not_after{std::chrono::hours(30 * 24)};
};

// A certificate for options, signed by issuer, or self-signed without one. Throws
// std::runtime_error when OpenSSL refuses (an unreadable issuer, a malformed name).
TestCertificate MakeCertificate(const CertificateOptions& options,
                                const TestCertificate* issuer = nullptr);

// A self-signed certificate authority valid for a year.
TestCertificate MakeTestCa(const std::string& common_name = "korrin test CA");
// Server certificate for "localhost", 127.0.0.1 and ::1.
TestCertificate LocalhostCertificate(const TestCertificate& ca);
// Client certificate with subject CN=common_name (and O=organization when given).
TestCertificate ClientCertificate(const TestCertificate& ca, const std::string& common_name,
                                  const std::string& organization = "");

// Writes the files a web configuration names into dir: ca.crt, server.crt/.key (localhost),
// client.crt/.key (CN=prometheus, signed by the CA) and rogue.crt/.key (self-signed CN=rogue).
// Throws when a file cannot be written.
void WriteTestCertificates(const std::string& dir);

}  // namespace testing_support
