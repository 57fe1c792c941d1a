/*
 * Builds X.509 certificates in memory and hands them on as PEM text. One function does the work
 * for every kind: it makes a fresh key, fills in the certificate, adds the extensions and signs
 * last, with the issuer's key or with its own when there is no issuer. The other makers only
 * choose options for it. An issuer is passed as PEM too, so it is parsed again for each
 * certificate it signs and no OpenSSL object outlives a call.
 */
#include "support/certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/openssl_pem.h"

namespace testing_support {

namespace {

// The context gives OpenSSL the signer and the subject, from which values such as "hash" and
// "keyid:always" are worked out.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test certificate: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is freed here.
  X509_EXTENSION_free(ext);
}

void SetSubject(X509* cert, const CertificateOptions& options) {
  // This pointer belongs to the certificate: entries added through it change the certificate
  // directly, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [name](const char* field, const std::string& value) {
    if (value.empty()) return;
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  };
  add("O", options.organization);
  add("CN", options.common_name);
}

// signer is the certificate itself when self-signed.
void AddExtensions(X509* cert, X509* signer, const CertificateOptions& options) {
  // The subject key identifier is a hash of the public key, so the key must already be set. It
  // comes before the authority key identifier, which copies the signer's: a self-signed
  // certificate is its own signer and needs it in place.
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (options.ca) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert, signer, NID_ext_key_usage, options.client ? "clientAuth" : "serverAuth");
  }
  std::string san;
  for (const std::string& dns : options.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) AddExtension(cert, signer, NID_subject_alt_name, san);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open leaves the stream failed as well, so this check covers both the open and the
  // write.
  if (!out) throw std::runtime_error("test certificate: cannot write " + path);
}

}  // namespace

TestCertificate MakeCertificate(const CertificateOptions& options, const TestCertificate* issuer) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("test certificate: out of memory");
  // The version field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top bit, which keeps the encoded serial within 8 bytes.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // NOLINTNEXTLINE(google-runtime-int): OpenSSL's type
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.not_before.count()));
  // NOLINTNEXTLINE(google-runtime-int): OpenSSL's type
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.not_after.count()));
  X509_set_pubkey(cert.get(), key.get());
  SetSubject(cert.get(), options);

  X509Ptr issuer_cert = issuer != nullptr ? ReadCertificate(issuer->cert_pem) : nullptr;
  PkeyPtr issuer_key = issuer != nullptr ? ReadPrivateKey(issuer->key_pem) : nullptr;
  // A borrowed pointer: issuer_cert or cert keeps the object alive until the end of the function.
  X509* signer = issuer != nullptr ? issuer_cert.get() : cert.get();
  // When self-signed this copies the certificate's own subject, so SetSubject has to run first.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtensions(cert.get(), signer, options);
  // The signature covers all the fields above, so nothing may be changed after it. X509_sign
  // returns the signature's size, and 0 on failure.
  if (X509_sign(cert.get(), issuer != nullptr ? issuer_key.get() : key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("test certificate: signing failed");
  }
  return {CertificatePem(cert.get()), PrivateKeyPem(key.get())};
}

TestCertificate MakeTestCa(const std::string& common_name) {
  return MakeCertificate(
      {.common_name = common_name, .ca = true, .not_after = std::chrono::hours(24 * 365)});
}

TestCertificate LocalhostCertificate(const TestCertificate& ca) {
  return MakeCertificate({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1", "::1"}}, &ca);
}

TestCertificate ClientCertificate(const TestCertificate& ca, const std::string& common_name,
                                  const std::string& organization) {
  return MakeCertificate({.common_name = common_name, .organization = organization, .client = true},
                         &ca);
}

void WriteTestCertificates(const std::string& dir) {
  const TestCertificate ca = MakeTestCa("test-ca");
  const TestCertificate server = LocalhostCertificate(ca);
  const TestCertificate client = ClientCertificate(ca, "prometheus");
  // No issuer is passed, so this one is signed with its own key and does not chain to the CA.
  const TestCertificate rogue = MakeCertificate({.common_name = "rogue", .client = true});
  WriteFile(dir + "/ca.crt", ca.cert_pem);
  WriteFile(dir + "/ca.key", ca.key_pem);
  for (const auto& [name, made] :
       {std::pair{"server", &server}, std::pair{"client", &client}, std::pair{"rogue", &rogue}}) {
    WriteFile(dir + "/" + name + ".crt", made->cert_pem);
    WriteFile(dir + "/" + name + ".key", made->key_pem);
  }
}

}  // namespace testing_support
