/*
 * Loads OpenSSL at run time and fills a table of function pointers from it. Open triggers the load
 * on its first call, and Load looks up the symbols by name and keeps one error text for the whole
 * attempt. The outcome then stays fixed for the life of the process: callers get the one shared
 * table or nullptr.
 */
#include "metrics/net/ssl_library.h"

#include "helpers/shared_library.h"

namespace metrics::ssl {
namespace {

// Table and error are kept together so that a single static can hold both. Pointers may be null
// when error is set, which is why Open then withholds the table.
struct Loaded {
  Library library;
  std::string error;  // empty when the library is usable
};

// The SharedLibrary object goes out of scope on return while the pointers live on, so they need
// the library to stay loaded without it.
Loaded Load() {
  // libssl brings libcrypto with it, and symbols are looked up in both through its handle.
  helpers::SharedLibrary lib("libssl.so.3", "OpenSSL");
  Loaded loaded;
  Library& l = loaded.library;
  // A new function needs a member in Library and a line here; without the line its pointer stays
  // null. The compiler does not compare the quoted name with the member.
  lib.Resolve("TLS_client_method", l.TLS_client_method);
  lib.Resolve("SSL_CTX_new", l.SSL_CTX_new);
  // Several OpenSSL setters are macros over this function and have no symbol of their own;
  // SSL_ctrl below plays the same part for a single connection.
  lib.Resolve("SSL_CTX_ctrl", l.SSL_CTX_ctrl);
  lib.Resolve("SSL_CTX_set_verify", l.SSL_CTX_set_verify);
  lib.Resolve("SSL_CTX_set_security_level", l.SSL_CTX_set_security_level);
  lib.Resolve("SSL_new", l.SSL_new);
  lib.Resolve("SSL_free", l.SSL_free);
  lib.Resolve("SSL_ctrl", l.SSL_ctrl);
  lib.Resolve("SSL_set_bio", l.SSL_set_bio);
  lib.Resolve("SSL_set_connect_state", l.SSL_set_connect_state);
  lib.Resolve("SSL_do_handshake", l.SSL_do_handshake);
  lib.Resolve("SSL_get_error", l.SSL_get_error);
  lib.Resolve("SSL_get1_peer_certificate", l.SSL_get1_peer_certificate);
  lib.Resolve("SSL_shutdown", l.SSL_shutdown);
  lib.Resolve("BIO_new_bio_pair", l.BIO_new_bio_pair);
  lib.Resolve("BIO_free", l.BIO_free);
  lib.Resolve("BIO_read", l.BIO_read);
  lib.Resolve("BIO_write", l.BIO_write);
  lib.Resolve("BIO_ctrl_get_write_guarantee", l.BIO_ctrl_get_write_guarantee);
  lib.Resolve("ERR_clear_error", l.ERR_clear_error);
  lib.Resolve("ERR_peek_error", l.ERR_peek_error);
  lib.Resolve("ERR_reason_error_string", l.ERR_reason_error_string);
  lib.Resolve("X509_free", l.X509_free);
  lib.Resolve("X509_get_subject_name", l.X509_get_subject_name);
  lib.Resolve("X509_get0_notBefore", l.X509_get0_notBefore);
  lib.Resolve("X509_get0_notAfter", l.X509_get0_notAfter);
  lib.Resolve("X509_NAME_entry_count", l.X509_NAME_entry_count);
  lib.Resolve("X509_NAME_get_entry", l.X509_NAME_get_entry);
  lib.Resolve("X509_NAME_ENTRY_get_object", l.X509_NAME_ENTRY_get_object);
  lib.Resolve("X509_NAME_ENTRY_get_data", l.X509_NAME_ENTRY_get_data);
  lib.Resolve("OBJ_obj2txt", l.OBJ_obj2txt);
  lib.Resolve("ASN1_STRING_get0_data", l.ASN1_STRING_get0_data);
  lib.Resolve("ASN1_STRING_length", l.ASN1_STRING_length);
  lib.Resolve("ASN1_STRING_type", l.ASN1_STRING_type);
  lib.Resolve("ASN1_STRING_to_UTF8", l.ASN1_STRING_to_UTF8);
  lib.Resolve("ASN1_TIME_to_tm", l.ASN1_TIME_to_tm);
  // OPENSSL_free is a macro over this function; it releases the buffers that ASN1_STRING_to_UTF8
  // allocates.
  lib.Resolve("CRYPTO_free", l.CRYPTO_free);
  // The serving functions share the one error text with those above, so there is no separate
  // outcome for client use.
  lib.Resolve("TLS_server_method", l.TLS_server_method);
  lib.Resolve("SSL_CTX_free", l.SSL_CTX_free);
  lib.Resolve("SSL_CTX_use_certificate", l.SSL_CTX_use_certificate);
  lib.Resolve("SSL_CTX_use_PrivateKey", l.SSL_CTX_use_PrivateKey);
  lib.Resolve("SSL_CTX_check_private_key", l.SSL_CTX_check_private_key);
  lib.Resolve("SSL_CTX_get_cert_store", l.SSL_CTX_get_cert_store);
  lib.Resolve("SSL_CTX_add_client_CA", l.SSL_CTX_add_client_CA);
  lib.Resolve("SSL_CTX_set_session_id_context", l.SSL_CTX_set_session_id_context);
  lib.Resolve("SSL_set_accept_state", l.SSL_set_accept_state);
  lib.Resolve("X509_STORE_add_cert", l.X509_STORE_add_cert);
  lib.Resolve("BIO_new_mem_buf", l.BIO_new_mem_buf);
  lib.Resolve("PEM_read_bio_X509", l.PEM_read_bio_X509);
  lib.Resolve("PEM_read_bio_PrivateKey", l.PEM_read_bio_PrivateKey);
  lib.Resolve("EVP_PKEY_free", l.EVP_PKEY_free);
  lib.Resolve("ERR_peek_last_error", l.ERR_peek_last_error);
  // Read after the last lookup, so that it can cover them all.
  loaded.error = lib.error();
  return loaded;
}

}  // namespace

const Library* Open(std::string* error) {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one Load. A
  // failed load is not tried again.
  static const Loaded loaded = Load();
  if (loaded.error.empty()) return &loaded.library;
  // Written only on failure; after a success the caller's string keeps its old content.
  if (error != nullptr) *error = loaded.error;
  return nullptr;
}

}  // namespace metrics::ssl
