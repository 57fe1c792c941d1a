// OpenSSL for the TLS dialer, certificate reading and the endpoint's HTTPS, opened when the first
// TLS test dials or the web configuration asks for TLS.
//
// Loaded with the binary, libssl and libcrypto cost every host 1.7 MB of resident memory for
// relocations and the pages their loading touches, although only hosts with TLS use them.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace metrics::ssl {

// The functions the net checks and the endpoint's TLS call, by their OpenSSL names.
struct Library {
  decltype(&::TLS_client_method) TLS_client_method = nullptr;
  decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
  decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
  decltype(&::SSL_CTX_set_security_level) SSL_CTX_set_security_level = nullptr;
  decltype(&::SSL_new) SSL_new = nullptr;
  decltype(&::SSL_free) SSL_free = nullptr;
  decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
  decltype(&::SSL_set_bio) SSL_set_bio = nullptr;
  decltype(&::SSL_set_connect_state) SSL_set_connect_state = nullptr;
  decltype(&::SSL_do_handshake) SSL_do_handshake = nullptr;
  decltype(&::SSL_get_error) SSL_get_error = nullptr;
  decltype(&::SSL_get1_peer_certificate) SSL_get1_peer_certificate = nullptr;
  decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
  decltype(&::BIO_new_bio_pair) BIO_new_bio_pair = nullptr;
  decltype(&::BIO_free) BIO_free = nullptr;
  decltype(&::BIO_read) BIO_read = nullptr;
  decltype(&::BIO_write) BIO_write = nullptr;
  decltype(&::BIO_ctrl_get_write_guarantee) BIO_ctrl_get_write_guarantee = nullptr;
  decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
  decltype(&::ERR_peek_error) ERR_peek_error = nullptr;
  decltype(&::ERR_reason_error_string) ERR_reason_error_string = nullptr;
  decltype(&::X509_free) X509_free = nullptr;
  decltype(&::X509_get_subject_name) X509_get_subject_name = nullptr;
  decltype(&::X509_get0_notBefore) X509_get0_notBefore = nullptr;
  decltype(&::X509_get0_notAfter) X509_get0_notAfter = nullptr;
  decltype(&::X509_NAME_entry_count) X509_NAME_entry_count = nullptr;
  decltype(&::X509_NAME_get_entry) X509_NAME_get_entry = nullptr;
  decltype(&::X509_NAME_ENTRY_get_object) X509_NAME_ENTRY_get_object = nullptr;
  decltype(&::X509_NAME_ENTRY_get_data) X509_NAME_ENTRY_get_data = nullptr;
  decltype(&::OBJ_obj2txt) OBJ_obj2txt = nullptr;
  decltype(&::ASN1_STRING_get0_data) ASN1_STRING_get0_data = nullptr;
  decltype(&::ASN1_STRING_length) ASN1_STRING_length = nullptr;
  decltype(&::ASN1_STRING_type) ASN1_STRING_type = nullptr;
  decltype(&::ASN1_STRING_to_UTF8) ASN1_STRING_to_UTF8 = nullptr;
  decltype(&::ASN1_TIME_to_tm) ASN1_TIME_to_tm = nullptr;
  decltype(&::CRYPTO_free) CRYPTO_free = nullptr;
  // Serving TLS.
  decltype(&::TLS_server_method) TLS_server_method = nullptr;
  decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
  decltype(&::SSL_CTX_use_certificate) SSL_CTX_use_certificate = nullptr;
  decltype(&::SSL_CTX_use_PrivateKey) SSL_CTX_use_PrivateKey = nullptr;
  decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key = nullptr;
  decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store = nullptr;
  decltype(&::SSL_CTX_add_client_CA) SSL_CTX_add_client_CA = nullptr;
  decltype(&::SSL_CTX_set_session_id_context) SSL_CTX_set_session_id_context = nullptr;
  decltype(&::SSL_set_accept_state) SSL_set_accept_state = nullptr;
  decltype(&::X509_STORE_add_cert) X509_STORE_add_cert = nullptr;
  decltype(&::BIO_new_mem_buf) BIO_new_mem_buf = nullptr;
  decltype(&::PEM_read_bio_X509) PEM_read_bio_X509 = nullptr;
  decltype(&::PEM_read_bio_PrivateKey) PEM_read_bio_PrivateKey = nullptr;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
  decltype(&::ERR_peek_last_error) ERR_peek_last_error = nullptr;
};

// The library, opened by the first call; nullptr when it cannot be, with error (when given) set
// to why.
const Library* Open(std::string* error = nullptr);

// The library where it is known to be open: after a dial opened it, or for a certificate (which
// only OpenSSL can have made).
inline const Library& Ssl() { return *Open(); }

// Frees an OpenSSL object with the library's own function (the library is open: it made it).
struct Free {
  void operator()(SSL* s) const { Ssl().SSL_free(s); }
  void operator()(SSL_CTX* c) const { Ssl().SSL_CTX_free(c); }
  void operator()(BIO* b) const { Ssl().BIO_free(b); }
  void operator()(X509* x) const { Ssl().X509_free(x); }
  void operator()(EVP_PKEY* k) const { Ssl().EVP_PKEY_free(k); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

}  // namespace metrics::ssl
