/*
 * Drains the OpenSSL errors queued on a bufferevent and reports whether one of them was the
 * refusal of plain HTTP.
 */
#include "exporter/tls_bufferevents.h"

#include <event2/bufferevent_ssl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace exporter {

bool SpokePlainHttp(bufferevent* bev) {
  bool http = false;
  while (const unsigned long e = bufferevent_get_openssl_error(bev)) {
    http = http || ERR_GET_REASON(e) == SSL_R_HTTP_REQUEST;
  }
  return http;
}

}  // namespace exporter
