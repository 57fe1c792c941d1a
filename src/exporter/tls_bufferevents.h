// libevent's OpenSSL bufferevents for the HTTPS endpoint.
#pragma once

#include <event2/bufferevent.h>

namespace exporter {

// Whether OpenSSL refused a connection because its first bytes were plain HTTP.
bool SpokePlainHttp(bufferevent* bev);

}  // namespace exporter
