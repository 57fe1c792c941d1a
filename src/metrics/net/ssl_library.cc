#include "metrics/net/ssl_library.h"

#include <dlfcn.h>

namespace metrics::ssl {
namespace {

struct Loaded {
  Library library;
  std::string error;  // empty when the library is usable
};

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& fn, std::string* missing) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn == nullptr && missing->empty()) *missing = name;
  return fn != nullptr;
}

Loaded Load() {
  Loaded loaded;
  // libssl brings libcrypto with it, and symbols are looked up in both through its handle.
  void* handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // glibc keeps dlerror's text per thread.
    const char* why = dlerror();  // NOLINT(concurrency-mt-unsafe)
    loaded.error = std::string("cannot load OpenSSL: ") + (why != nullptr ? why : "unknown error");
    return loaded;
  }
  Library& l = loaded.library;
  std::string missing;
  bool ok = true;
  const auto resolve = [&](const char* name, auto& fn) {
    ok = Resolve(handle, name, fn, &missing) && ok;
  };
  resolve("TLS_client_method", l.TLS_client_method);
  resolve("SSL_CTX_new", l.SSL_CTX_new);
  resolve("SSL_CTX_ctrl", l.SSL_CTX_ctrl);
  resolve("SSL_CTX_set_verify", l.SSL_CTX_set_verify);
  resolve("SSL_CTX_set_security_level", l.SSL_CTX_set_security_level);
  resolve("SSL_new", l.SSL_new);
  resolve("SSL_free", l.SSL_free);
  resolve("SSL_ctrl", l.SSL_ctrl);
  resolve("SSL_set_bio", l.SSL_set_bio);
  resolve("SSL_set_connect_state", l.SSL_set_connect_state);
  resolve("SSL_do_handshake", l.SSL_do_handshake);
  resolve("SSL_get_error", l.SSL_get_error);
  resolve("SSL_get1_peer_certificate", l.SSL_get1_peer_certificate);
  resolve("SSL_shutdown", l.SSL_shutdown);
  resolve("BIO_new_bio_pair", l.BIO_new_bio_pair);
  resolve("BIO_free", l.BIO_free);
  resolve("BIO_read", l.BIO_read);
  resolve("BIO_write", l.BIO_write);
  resolve("BIO_ctrl_get_write_guarantee", l.BIO_ctrl_get_write_guarantee);
  resolve("ERR_clear_error", l.ERR_clear_error);
  resolve("ERR_peek_error", l.ERR_peek_error);
  resolve("ERR_reason_error_string", l.ERR_reason_error_string);
  resolve("X509_free", l.X509_free);
  resolve("X509_get_subject_name", l.X509_get_subject_name);
  resolve("X509_get0_notBefore", l.X509_get0_notBefore);
  resolve("X509_get0_notAfter", l.X509_get0_notAfter);
  resolve("X509_NAME_entry_count", l.X509_NAME_entry_count);
  resolve("X509_NAME_get_entry", l.X509_NAME_get_entry);
  resolve("X509_NAME_ENTRY_get_object", l.X509_NAME_ENTRY_get_object);
  resolve("X509_NAME_ENTRY_get_data", l.X509_NAME_ENTRY_get_data);
  resolve("OBJ_obj2txt", l.OBJ_obj2txt);
  resolve("ASN1_STRING_get0_data", l.ASN1_STRING_get0_data);
  resolve("ASN1_STRING_length", l.ASN1_STRING_length);
  resolve("ASN1_STRING_type", l.ASN1_STRING_type);
  resolve("ASN1_STRING_to_UTF8", l.ASN1_STRING_to_UTF8);
  resolve("ASN1_TIME_to_tm", l.ASN1_TIME_to_tm);
  resolve("CRYPTO_free", l.CRYPTO_free);
  if (!ok) loaded.error = "cannot load OpenSSL: libssl.so.3 has no " + missing;
  return loaded;
}

}  // namespace

const Library* Open(std::string* error) {
  static const Loaded loaded = Load();
  if (loaded.error.empty()) return &loaded.library;
  if (error != nullptr) *error = loaded.error;
  return nullptr;
}

}  // namespace metrics::ssl
