// Admission: accepting connections within the descriptor budget and the per-address share.
#include <event2/bufferevent_ssl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <climits>

#include "exporter/http_server_state.h"
#include "exporter/process_limits.h"

namespace exporter {

// Connections hold descriptors: once every descriptor below the budget is taken, accepting
// pauses (clients wait in the kernel's queue) so that the checks keep the rest. A listener is
// only ever switched by its own loop's thread: switched from another, libevent can deadlock with
// an accept in progress.
void MetricsServer::State::PauseAccepting(Loop& loop) {
  for (evconnlistener* l : loop.listeners) evconnlistener_disable(l);
  if (paused.exchange(true)) return;
  for (const auto& l : loops) {
    if (l.get() != &loop) event_active(l->control, EV_READ, 0);
  }
  const timeval quarter{0, 250000};
  evtimer_add(loop.resume, &quarter);
}

void MetricsServer::State::OnControl(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  for (evconnlistener* l : cb->loop->listeners) {
    if (cb->state->paused) {
      evconnlistener_disable(l);
    } else {
      evconnlistener_enable(l);
    }
  }
}

void MetricsServer::State::OnResumeTimer(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  State& s = *cb->state;
  if (LowestFreeDescriptor(s.listen_fds.front()) >= s.descriptor_budget) {
    const timeval quarter{0, 250000};
    evtimer_add(cb->loop->resume, &quarter);
    return;
  }
  s.paused = false;
  for (const auto& l : s.loops) event_active(l->control, EV_READ, 0);
}

// Whether a connection waits to be accepted. accept() fails for want of a descriptor before it
// looks, so its error alone does not say.
bool ConnectionWaiting(evconnlistener* listener) {
  pollfd p{evconnlistener_get_fd(listener), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void MetricsServer::State::OnAcceptError(evconnlistener* listener, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  const int err = errno;
  if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;
  // Out of descriptors with nobody waiting (the listener's accept after the last one): nothing
  // to do until somebody connects, when the socket is readable again.
  if ((err == EMFILE || err == ENFILE) && !ConnectionWaiting(listener)) return;
  // A reserved descriptor given up lets the connection be accepted at once (the listener tries
  // again while the socket is readable); without one, accepting pauses.
  if ((err == EMFILE || err == ENFILE) && cb->state->SpendReserve()) return;
  cb->state->PauseAccepting(*cb->loop);
}

// A new connection: over TLS where the endpoint has it.
void MetricsServer::State::OnAccept(evconnlistener* /*listener*/, evutil_socket_t fd,
                                    sockaddr* addr, int /*len*/, void* arg) {
  auto* cb = static_cast<Callback*>(arg);
  State& s = *cb->state;
  Loop& loop = *cb->loop;
  // Past the budget accepting pauses; with no descriptor free at all (the checks took them),
  // the next accept fails and spends the reserve instead.
  const int lowest = LowestFreeDescriptor(s.listen_fds.front());
  if (lowest >= s.descriptor_budget && (lowest != INT_MAX || !s.HasReserve())) {
    s.PauseAccepting(loop);
  }
  std::string key = AddressKey(addr);
  if (!s.TakeAddressSlot(key)) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Conn>();
  c->address = std::move(key);  // given back by Close, also when the connection fails below
  const std::shared_ptr<const LiveWeb> web = s.Web();
  if (web->tls != nullptr) {
    if (ssl_st* ssl = web->tls->NewSession()) {
      c->bev = bufferevent_openssl_socket_new(loop.base, fd, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                              BEV_OPT_CLOSE_ON_FREE);
      if (c->bev == nullptr) SSL_free(ssl);
    }
    c->tls = true;
  } else {
    c->bev = bufferevent_socket_new(loop.base, fd, BEV_OPT_CLOSE_ON_FREE);
  }
  c->id = ++loop.next_id;
  c->loop = &loop;
  c->deadline = evtimer_new(loop.base, &State::OnDeadline, c.get());
  Conn& conn = *loop.conns.emplace(c->id, std::move(c)).first->second;
  if (conn.bev == nullptr || conn.deadline == nullptr) {
    if (conn.bev == nullptr) ::close(fd);
    return s.Close(conn);
  }
  const timeval deadline{kRequestSeconds, 0};
  evtimer_add(conn.deadline, &deadline);
  bufferevent_setcb(conn.bev, &State::OnRead, &State::OnWrite, &State::OnEvent, &conn);
  // Past a whole request head of unread bytes, reading waits until they are taken.
  bufferevent_setwatermark(conn.bev, EV_READ, 0, kMaxRequestHeadBytes + 4096);
  const timeval idle{kNewConnectionSeconds, 0};
  const timeval write{kWriteSeconds, 0};
  bufferevent_set_timeouts(conn.bev, &idle, &write);
  bufferevent_set_max_single_write(conn.bev, kMaxSingleWrite);
  bufferevent_enable(conn.bev, EV_READ | EV_WRITE);
}

void MetricsServer::State::FillReserve() {
  std::lock_guard<std::mutex> lock(reserve_mu);
  while (reserve.size() < kReservedDescriptors) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // taken again once a descriptor is free
    reserve.push_back(fd);
  }
}

bool MetricsServer::State::HasReserve() {
  std::lock_guard<std::mutex> lock(reserve_mu);
  return !reserve.empty();
}

bool MetricsServer::State::SpendReserve() {
  std::lock_guard<std::mutex> lock(reserve_mu);
  if (reserve.empty()) return false;
  ::close(reserve.back());
  reserve.pop_back();
  return true;
}

void MetricsServer::State::CloseReserve() {
  std::lock_guard<std::mutex> lock(reserve_mu);
  for (const int fd : reserve) ::close(fd);
  reserve.clear();
}

void MetricsServer::State::Hold(const std::string& address, size_t bytes, bool held) {
  std::lock_guard<std::mutex> lock(addresses_mu);
  size_t& total = held_by_address[address];
  total = held ? total + bytes : total - std::min(total, bytes);
  if (total == 0) held_by_address.erase(address);
}

bool MetricsServer::State::HoldsTooMuch(const std::string& address) {
  std::lock_guard<std::mutex> lock(addresses_mu);
  const auto it = held_by_address.find(address);
  return it != held_by_address.end() && it->second >= kMaxHeldPerAddress;
}

bool MetricsServer::State::TakeAddressSlot(const std::string& key) {
  std::lock_guard<std::mutex> lock(addresses_mu);
  int& open = per_address[key];
  if (open >= per_address_limit) return false;
  ++open;
  return true;
}

void MetricsServer::State::Close(Conn& c) {
  {
    std::lock_guard<std::mutex> lock(addresses_mu);
    const auto it = per_address.find(c.address);
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
  }
  ++closed_since_trim;
  c.loop->conns.erase(c.id);
  FillReserve();
}

}  // namespace exporter
