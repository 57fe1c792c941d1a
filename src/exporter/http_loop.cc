/*
 * Tears down an event loop and reads two facts from a client's socket: the key of its address and
 * whether its sending side has ended.
 */
#include "exporter/http_loop.h"

#include <netinet/in.h>

#include <cerrno>

namespace exporter {

void FreeLoop(Loop& loop) {
  // The Conn destructor frees events tied to the base, so connections go while the base still
  // exists.
  loop.conns.clear();
  for (evconnlistener* l : loop.listeners) evconnlistener_free(l);
  for (event* e :
       {loop.wake, loop.resume, loop.control, loop.stop, loop.scrape, loop.trim, loop.beat}) {
    if (e != nullptr) event_free(e);
  }
  if (loop.base != nullptr) event_base_free(loop.base);
  loop.listeners.clear();
  loop.wake = nullptr;
  loop.resume = nullptr;
  loop.control = nullptr;
  loop.stop = nullptr;
  loop.scrape = nullptr;
  loop.trim = nullptr;
  loop.beat = nullptr;
  loop.base = nullptr;
}

std::string AddressKey(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (addr->sa_family != AF_INET6) return {};
  const auto& in6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  const auto* bytes = reinterpret_cast<const char*>(&in6);
  if (IN6_IS_ADDR_V4MAPPED(&in6)) return std::string(bytes + 12, 4);
  return std::string(bytes, 8);
}

bool ClientGone(bufferevent* bev) {
  char c = 0;
  // Peeking leaves the byte for the bufferevent, and zero means end of stream.
  const ssize_t n = ::recv(bufferevent_getfd(bev), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace exporter
