/*
 * Converts certificates and keys between PEM text and OpenSSL objects through in-memory BIOs.
 * Reading throws on unusable input, while writing collects the output in a growable buffer that is
 * copied into a string before the buffer is freed.
 */
#include "support/openssl_pem.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace testing_support {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string's own bytes without copying them, so pem must outlive it; the callers
// use it within one expression.
BioPtr ReadBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);  // NOLINT(google-runtime-int): OpenSSL's type
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

X509Ptr ReadCertificate(const std::string& pem) {
  X509Ptr cert(PEM_read_bio_X509(ReadBio(pem).get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::runtime_error("test certificate: unreadable certificate");
  return cert;
}

PkeyPtr ReadPrivateKey(const std::string& pem) {
  PkeyPtr key(PEM_read_bio_PrivateKey(ReadBio(pem).get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("test certificate: unreadable key");
  return key;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted and needs no passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

std::string SubjectText(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  return BioText(bio.get());
}

}  // namespace testing_support
