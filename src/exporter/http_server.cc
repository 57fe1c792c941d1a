/*
 * Brings the server up, swaps its web configuration while it runs and takes it down again. Start
 * and StartOnSockets both stop a running server, build a LiveWeb with MakeLive and hand the
 * sockets to Serve, which prepares the loops and workers and starts the loop threads last.
 * ApplyWebConfig replaces the LiveWeb under web_mu, so that Web() returns either the old one or
 * the new one whole. Stop ends the workers and loop threads first, and only then frees what they
 * used.
 */
#include "exporter/http_server.h"

#include <event2/thread.h>
#include <malloc.h>
#include <pthread.h>

#include "exporter/http_server_state.h"
#include "exporter/process_limits.h"
#include "platform/net/listen.h"

namespace exporter {
namespace {

// libevent's own warnings (a failed accept, a reset connection) are handled where they happen.
void DropLibeventLog(int /*severity*/, const char* /*msg*/) {}

}  // namespace

// After a burst of connections or large answers, freed memory goes back to the system instead of
// staying with the allocator.
void MetricsServer::State::OnTrim(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  State& s = *static_cast<State*>(arg);
  const size_t freed = s.bodies.TakeFreed();
  // Read and reset in one step, so that a close counted meanwhile falls to the next round. Two
  // rounds of 255 closes do not reach the threshold; one round of 256 does.
  const int closed = s.closed_since_trim.exchange(0);
  s.FillReserve();
  if (freed >= kTrimAfterBytes || closed >= kTrimAfterConnections) ::malloc_trim(0);
}

// Stores the steady clock's raw tick count, which ProgressedSince compares. Relaxed order is
// enough because no other data is read on the strength of it.
void MetricsServer::State::OnBeat(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
  static_cast<Loop*>(arg)->last_beat.store(
      std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

MetricsServer::MetricsServer() : state_(std::make_unique<State>()) {}

MetricsServer::~MetricsServer() { Stop(); }

// Runs before the loop has a thread. On false the loop may be half built; Serve then passes it to
// FreeLoop with the others.
bool MetricsServer::State::StartLoop(Loop& loop, Callback* cb) {
  loop.server = this;
  loop.base = event_base_new();
  if (loop.base == nullptr) return false;
  // Not closed with the loop: the loops share the sockets, which Stop closes once.
  for (const int fd : listen_fds) {
    // The backlog of 0 tells libevent that the socket is listening already.
    evconnlistener* l =
        evconnlistener_new(loop.base, &State::OnAccept, cb, LEV_OPT_CLOSE_ON_EXEC, 0, fd);
    if (l == nullptr) return false;
    evconnlistener_set_error_cb(l, &State::OnAcceptError);
    loop.listeners.push_back(l);
  }
  // Events on descriptor -1 watch no socket: they run when event_active is called on them or their
  // timeout passes.
  loop.wake = event_new(loop.base, -1, EV_PERSIST, &State::OnWake, cb);
  loop.resume = evtimer_new(loop.base, &State::OnResumeTimer, cb);
  loop.control = event_new(loop.base, -1, 0, &State::OnControl, cb);
  loop.scrape = evtimer_new(loop.base, &State::OnScrape, cb);
  loop.stop = event_new(
      loop.base, -1, 0,
      [](evutil_socket_t, short, void* base) {
        event_base_loopbreak(static_cast<event_base*>(base));
      },
      loop.base);
  // Trimming and refilling the reserve concern the whole process, so the first loop alone does
  // them, every five seconds. Serve must have put the loop into loops before this comparison.
  if (&loop == loops.front().get()) {
    loop.trim = event_new(loop.base, -1, EV_PERSIST, &State::OnTrim, this);
    const timeval every{5, 0};
    if (loop.trim != nullptr) event_add(loop.trim, &every);
  }
  loop.beat = event_new(loop.base, -1, EV_PERSIST, &State::OnBeat, &loop);
  if (loop.wake == nullptr || loop.resume == nullptr || loop.control == nullptr ||
      loop.stop == nullptr || loop.scrape == nullptr || loop.beat == nullptr ||
      (&loop == loops.front().get() && loop.trim == nullptr)) {
    return false;
  }
  event_add(loop.wake, nullptr);
  // Called directly once, so that last_beat holds a real time before the first one-second tick.
  OnBeat(-1, 0, &loop);
  const timeval second{1, 0};
  event_add(loop.beat, &second);
  return true;
}

platform::Result<void> MetricsServer::Start(const std::string& listen_address, const WebConfig& web,
                                            ServerHooks hooks) {
  Stop();
  const std::string where = "listen tcp " + listen_address + ": ";
  // Checked before the socket is opened, so that a bad web configuration leaves no descriptor to
  // close.
  platform::Result<std::shared_ptr<const LiveWeb>> live = MakeLive(web, nullptr);
  if (!live) return platform::Error{where + live.error()};
  const platform::Result<int> listener = Listen(listen_address);
  if (!listener) return platform::Error{where + listener.error()};
  if (!state_->Serve({*listener}, std::move(live).value(), std::move(hooks))) {
    return platform::Error{where + "cannot start the HTTP server"};
  }
  return {};
}

platform::Result<void> MetricsServer::StartOnSockets(const std::vector<int>& fds,
                                                     const WebConfig& web, ServerHooks hooks) {
  Stop();
  const std::string where = "listen on the sockets systemd passed: ";
  if (fds.empty()) {
    return platform::Error{where + "there are none (LISTEN_FDS is not set for this process)"};
  }
  platform::Result<std::shared_ptr<const LiveWeb>> live = MakeLive(web, nullptr);
  if (!live) return platform::Error{where + live.error()};
  // Both loops wait on the same sockets, so one may find a connection already taken by the other;
  // non-blocking mode makes that accept return instead of stalling the loop. An error here leaves
  // the descriptors open, whereas Serve closes them when it fails.
  for (const int fd : fds) {
    int type = 0;
    socklen_t len = sizeof type;
    int listening = 0;
    socklen_t len2 = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len2) != 0 || listening == 0) {
      return platform::Error{where + "descriptor " + std::to_string(fd) +
                             " is not a listening stream socket"};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (!state_->Serve(fds, std::move(live).value(), std::move(hooks))) {
    return platform::Error{where + "cannot start the HTTP server"};
  }
  return {};
}

platform::Result<std::shared_ptr<const LiveWeb>> MetricsServer::MakeLive(const WebConfig& web,
                                                                         const LiveWeb* previous) {
  // What did not change is kept: TLS sessions stay resumable, and credentials already checked
  // need no second bcrypt.
  auto live = std::make_shared<LiveWeb>();
  if (web.tls && previous != nullptr && previous->tls != nullptr && previous->tls->Serves(web)) {
    live->tls = previous->tls;
  } else if (web.tls) {
    platform::Result<std::unique_ptr<ServerTls>> tls = ServerTls::Make(web);
    if (!tls) return platform::Error{tls.error()};
    live->tls = std::move(tls).value();
  }
  // Unlike tls and limiter, auth needs no null check: it is set below even when no users are
  // configured.
  const bool same_users = previous != nullptr && previous->auth->users() == web.basic_auth_users;
  live->auth = same_users ? previous->auth : std::make_shared<BasicAuth>(web.basic_auth_users);
  live->headers = web.headers;
  // A disabled limit leaves limiter null. Changed settings get a new RateLimiter, so what the
  // earlier one had counted is not carried over.
  if (web.rate_limit.Enabled()) {
    const bool same = previous != nullptr && previous->limiter != nullptr &&
                      previous->limiter->limit() == web.rate_limit;
    live->limiter = same ? previous->limiter : std::make_shared<RateLimiter>(web.rate_limit);
  }
  return std::shared_ptr<const LiveWeb>(std::move(live));
}

platform::Result<void> MetricsServer::ApplyWebConfig(const WebConfig& web) {
  State& s = *state_;
  // The temporary pointer from Web() lives until the end of this statement, which keeps the
  // previous configuration alive while MakeLive reads it.
  platform::Result<std::shared_ptr<const LiveWeb>> live = MakeLive(web, s.Web().get());
  if (!live) return platform::Error{live.error()};
  // The password thread is there before any request can ask for it.
  if ((*live)->auth->Enabled()) s.StartAuthWorker();
  // Locked only now because Web and StartAuthWorker take web_mu themselves, and a std::mutex
  // cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(s.web_mu);
  s.web = std::move(live).value();
  return {};
}

// Serves on sockets already listening; on failure they are closed.
bool MetricsServer::State::Serve(const std::vector<int>& fds, std::shared_ptr<const LiveWeb> live,
                                 ServerHooks server_hooks) {
  // Done once per process, and before the first event_base is made, since libevent gives locks
  // only to bases created afterwards. If it fails, each later Serve fails too.
  static const bool threads_ready = [] {
    event_set_log_callback(&DropLibeventLog);
    return evthread_use_pthreads() == 0;  // the bcrypt thread wakes the loops
  }();
  // Stop and Port take a non-empty list as the sign that the server runs, so the failure path
  // empties it again.
  listen_fds = fds;
  hooks = std::move(server_hooks);
  {
    std::lock_guard<std::mutex> lock(web_mu);
    web = std::move(live);
  }
  paused = false;
  FillReserve();
  descriptor_budget = ConnectionDescriptorBudget();
  // A budget of 1000 allows 250 connections per address; one of 4096 would give 1024 and is capped
  // at 512.
  per_address_limit = std::min(descriptor_budget / 4, kMaxConnectionsPerAddress);

  bool started = threads_ready;
  for (unsigned i = 0; started && i < kThreads; ++i) {
    // Held by pointer so that a Loop keeps its address when the vector grows: callbacks and
    // libevent events point to it.
    loops.push_back(std::make_unique<Loop>());
    callbacks.push_back(std::make_unique<Callback>(Callback{this, loops.back().get()}));
    started = StartLoop(*loops.back(), callbacks.back().get());
  }
  if (!started) {
    for (const auto& l : loops) FreeLoop(*l);
    loops.clear();
    callbacks.clear();
    for (const int fd : listen_fds) ::close(fd);
    listen_fds.clear();
    CloseReserve();
    return false;
  }
  if (Web()->auth->Enabled()) StartAuthWorker();
  if (hooks.reload) reload_worker = std::make_unique<ReloadWorker>(hooks.reload);
  // OnScrape puts a connection back into scrape_waiters when it has no body for it; this runs
  // OnScrape again on each loop.
  bodies.OnReleased([this] {
    for (const auto& l : loops) event_active(l->scrape, EV_TIMEOUT, 0);
  });
  // Started last: the loop threads read loops, hooks and reload_worker without a lock, so these
  // must be complete by now.
  for (const auto& l : loops) {
    l->thread = std::thread([base = l->base] {
      ::pthread_setname_np(::pthread_self(), "http-loop");  // what ps and the benchmark show
      event_base_dispatch(base);
    });
  }
  return true;
}

// The bcrypt thread, once users are configured: without users it would only idle.
void MetricsServer::State::StartAuthWorker() {
  std::lock_guard<std::mutex> lock(web_mu);
  if (auth_worker != nullptr) return;
  auth_worker = std::make_unique<AuthWorker>();
  // Published after the worker is built, because a reload can get here while the loops are already
  // reading this pointer.
  auth_worker_ready = auth_worker.get();
}

void MetricsServer::Stop() {
  State& s = *state_;
  // Makes a second Stop, or the one at the top of a first Start, do nothing.
  if (s.listen_fds.empty()) return;
  // Refuse what still waits for bcrypt (its answers queue on the loops), end the loops, answer
  // what they left, then free the servers with their connections and close the socket.
  if (s.auth_worker != nullptr) s.auth_worker->Stop();
  if (s.reload_worker != nullptr) s.reload_worker->Stop();
  for (const auto& l : s.loops) event_active(l->stop, EV_READ, 0);
  // Must not be reached from a loop's own thread, for instance through the status_page or ready
  // hook, as a thread cannot join itself. After this the caller's thread can work on the loops
  // directly.
  for (const auto& l : s.loops) l->thread.join();
  // Removed before the loops are freed, since the callback activates their scrape events.
  s.bodies.OnReleased(nullptr);
  s.bodies.Forget();
  for (const auto& l : s.loops) {
    s.Answer(*l, false);
    s.AnswerReloads(*l, false);
    FreeLoop(*l);
  }
  s.loops.clear();
  s.callbacks.clear();
  s.auth_worker_ready = nullptr;
  s.auth_worker.reset();
  s.reload_worker.reset();
  {
    std::lock_guard<std::mutex> lock(s.web_mu);
    s.web.reset();
  }
  for (const int fd : s.listen_fds) ::close(fd);
  s.listen_fds.clear();
  s.CloseReserve();
}

// Asks the kernel rather than the configured address, so ":0" yields the port actually chosen.
// With several sockets the first one counts.
int MetricsServer::Port() const {
  if (state_->listen_fds.empty()) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(state_->listen_fds.front(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// One late loop is enough for false. An idle loop that beat at 10.0 s fails a check made at 10.9 s
// with since at 10.5 s, so since should lie more than a second back.
bool MetricsServer::ProgressedSince(std::chrono::steady_clock::time_point since) const {
  for (const auto& l : state_->loops) {
    if (l->last_beat.load(std::memory_order_relaxed) < since.time_since_epoch().count()) {
      return false;
    }
  }
  return true;
}

}  // namespace exporter
