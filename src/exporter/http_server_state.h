// What the endpoint's parts share: its settings and the server state behind MetricsServer.
#pragma once

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/auth_worker.h"
#include "exporter/http_loop.h"
#include "exporter/http_request.h"
#include "exporter/http_response.h"
#include "exporter/http_server.h"
#include "exporter/rate_limiter.h"
#include "exporter/reload_worker.h"
#include "exporter/scrape_bodies.h"
#include "exporter/server_tls.h"
#include "exporter/web_config.h"

namespace exporter {

// Event-loop threads: two keep a long scrape or a TLS handshake on one from delaying the other.
constexpr unsigned kThreads = 2;

// A connection that has not yet sent a whole request is closed after this long without a byte;
// one that has been served gets kIdleSeconds, longer than common scrape intervals, so that
// Prometheus keeps reusing it.
constexpr unsigned kNewConnectionSeconds = 15;
constexpr unsigned kIdleSeconds = 120;

// From its first byte (for a new connection, from its accept, the TLS handshake included) a
// request's head must arrive within this long, however slowly it trickles in: the limit between
// bytes alone lets a client hold a connection for ever with a header line every few seconds.
constexpr unsigned kRequestSeconds = 10;

// One source address (an IPv6 /64) may hold at most a quarter of the connection budget and at
// most this many, so that one client cannot take every connection.
constexpr int kMaxConnectionsPerAddress = 512;

// Descriptors the endpoint holds in reserve (open on /dev/null): when checks have taken every
// other one, each is given up for a connection, so that a scrape is still accepted and served.
// They are taken back as connections close.
constexpr size_t kReservedDescriptors = 4;

// Memory freed by a burst is given back to the system at the next trim after this much.
constexpr size_t kTrimAfterBytes = 4 << 20;
constexpr int kTrimAfterConnections = 256;

// A client that does not take an answer within this long is dropped.
constexpr unsigned kWriteSeconds = 60;

// The most one write call hands the kernel. libevent's default, 16 KB, costs a scrape of
// megabytes a couple of hundred write calls and loop wake-ups; the kernel takes what its send
// buffer holds anyway.
constexpr size_t kMaxSingleWrite = 1 << 20;

// Scrape bodies the connections of one source address hold unsent, counted once per connection:
// past this, its scrapes are answered with the newest body already rendered, never a new one, so
// that clients which do not read cannot use up the bodies every other client is rendered.
constexpr size_t kMaxHeldPerAddress = kMaxQueuedBodyBytes / 4;

// What the web configuration decides for each connection and request; a reload replaces it whole,
// and what is under way keeps the one it started with.
struct LiveWeb {
  std::shared_ptr<ServerTls> tls;  // null: plain HTTP
  std::shared_ptr<BasicAuth> auth;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<RateLimiter> limiter;  // null: no limit
};

struct MetricsServer::State {
  std::vector<int> listen_fds;  // closed by Stop
  ServerHooks hooks;
  mutable std::mutex web_mu;  // guards web
  std::shared_ptr<const LiveWeb> web;
  // Made when users are first configured (a reload may bring them), kept until Stop; the loops
  // read it through auth_worker_ready.
  std::unique_ptr<AuthWorker> auth_worker;
  std::atomic<AuthWorker*> auth_worker_ready{nullptr};
  std::unique_ptr<ReloadWorker> reload_worker;  // only with a reload hook
  std::vector<std::unique_ptr<Loop>> loops;
  int descriptor_budget = 0;
  std::atomic<bool> paused{false};
  int per_address_limit = 0;
  std::mutex addresses_mu;                           // guards per_address and held_by_address
  std::unordered_map<std::string, int> per_address;  // open connections by source address
  std::unordered_map<std::string, size_t> held_by_address;  // body bytes held unsent
  ScrapeBodies bodies;
  std::atomic<int> closed_since_trim{0};
  std::mutex reserve_mu;  // guards reserve
  std::vector<int> reserve;

  struct Callback {  // what libevent's loop-wide callbacks get as their argument
    State* state;
    Loop* loop;
  };
  std::vector<std::unique_ptr<Callback>> callbacks;

  static State& Of(const Conn& c);
  static void OnAccept(evconnlistener* listener, evutil_socket_t fd, sockaddr* addr, int len,
                       void* arg);
  static void OnAcceptError(evconnlistener* listener, void* arg);
  static void OnControl(evutil_socket_t fd, short what, void* arg);
  static void OnWake(evutil_socket_t fd, short what, void* arg);
  static void OnResumeTimer(evutil_socket_t fd, short what, void* arg);
  static void OnRead(bufferevent* bev, void* arg);
  static void OnWrite(bufferevent* bev, void* arg);
  static void OnEvent(bufferevent* bev, short what, void* arg);
  static void OnDeadline(evutil_socket_t fd, short what, void* arg);
  static void OnScrape(evutil_socket_t fd, short what, void* arg);
  static void OnTrim(evutil_socket_t fd, short what, void* arg);
  static void OnBeat(evutil_socket_t fd, short what, void* arg);
  bool Serve(const std::vector<int>& fds, std::shared_ptr<const LiveWeb> live,
             ServerHooks server_hooks);
  std::shared_ptr<const LiveWeb> Web() const {
    std::lock_guard<std::mutex> lock(web_mu);
    return web;
  }
  bool TakeAddressSlot(const std::string& key);
  void StartAuthWorker();
  void FillReserve();
  bool SpendReserve();
  bool HasReserve();
  void CloseReserve();
  void Hold(const std::string& address, size_t bytes, bool held);
  bool HoldsTooMuch(const std::string& address);

  bool StartLoop(Loop& loop, Callback* cb);
  void PauseAccepting(Loop& loop);
  void Close(Conn& c);
  void Linger(Conn& c);
  void Process(Conn& c);
  void Handle(Conn& c, const HttpRequest& req);
  void Answer(Loop& loop, bool serve);
  void AnswerReloads(Loop& loop, bool serve);
  // A path served: the methods it takes (others are answered 405), how it is answered, and
  // whether it is served with the hooks given (nullptr: always).
  struct RouteEntry {
    enum class Methods { kRead, kPost };  // GET and HEAD, or POST alone
    std::string_view path;
    Methods methods;
    void (State::*serve)(Conn&);
    bool (*enabled)(const ServerHooks&);
  };
  static const std::vector<RouteEntry>& Routes();
  void Route(Conn& c);
  void ServeScrape(Conn& c);
  void ServeStatusPage(Conn& c);
  void ServeReload(Conn& c);
  void ServeHealthy(Conn& c);
  void ServeReady(Conn& c);
  void Respond(Conn& c, int status, const char* type, std::string_view body,
               const std::vector<std::pair<const char*, const char*>>& headers = {});
  void RespondShared(Conn& c, int status, const char* type,
                     const std::shared_ptr<const std::string>& body,
                     const std::vector<std::pair<const char*, const char*>>& headers = {});
  void WriteHead(Conn& c, int status, const char* type, size_t length,
                 const std::vector<std::pair<const char*, const char*>>& headers);
  void Finish(Conn& c);
};

}  // namespace exporter
