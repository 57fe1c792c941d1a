// libevent's OpenSSL bufferevents for the HTTPS endpoint.
#pragma once

#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>

#include <string>

struct ssl_st;

namespace exporter {

using OpensslSocketNew = bufferevent* (*)(event_base*, evutil_socket_t, ssl_st*,
                                          bufferevent_ssl_state, int);
using OpensslGetError = unsigned long (*)(bufferevent*);

// libevent's OpenSSL bufferevents, opened with the first TLS endpoint: linked, they would bring
// OpenSSL into every host's memory.
struct TlsBufferevents {
  OpensslSocketNew socket_new = nullptr;
  OpensslGetError get_error = nullptr;
  std::string error;
};

const TlsBufferevents& OpenTlsBufferevents();

// Whether OpenSSL refused a connection because its first bytes were plain HTTP.
bool SpokePlainHttp(bufferevent* bev);

}  // namespace exporter
