// OpenSSL objects held by unique_ptr, read from and written as PEM: what the tests' certificate
// maker and TLS peer share.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace testing_support {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Throw std::runtime_error when the text holds no certificate or key.
X509Ptr ReadCertificate(const std::string& pem);
PkeyPtr ReadPrivateKey(const std::string& pem);

std::string CertificatePem(X509* cert);
std::string PrivateKeyPem(EVP_PKEY* key);
// The certificate's subject in RFC 2253 form ("CN=ops,O=admins").
std::string SubjectText(X509* cert);

}  // namespace testing_support
