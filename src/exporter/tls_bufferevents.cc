#include "exporter/tls_bufferevents.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "helpers/shared_library.h"

namespace exporter {

const TlsBufferevents& OpenTlsBufferevents() {
  static const TlsBufferevents loaded = [] {
    helpers::SharedLibrary lib("libevent_openssl-2.1.so.7", "libevent_openssl");
    TlsBufferevents t;
    lib.Resolve("bufferevent_openssl_socket_new", t.socket_new);
    lib.Resolve("bufferevent_get_openssl_error", t.get_error);
    t.error = lib.error();
    return t;
  }();
  return loaded;
}

bool SpokePlainHttp(bufferevent* bev) {
  bool http = false;
  while (const unsigned long e = OpenTlsBufferevents().get_error(bev)) {
    http = http || ERR_GET_REASON(e) == SSL_R_HTTP_REQUEST;
  }
  return http;
}

}  // namespace exporter
