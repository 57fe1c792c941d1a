// The HTTP(S) endpoint: "/metrics" with the registry's exposition, the status page, reload, and
// the health and readiness probes, over libevent.
//
// Two event-loop threads (epoll) serve every connection: kept-alive, idle and half-sent
// connections hold a socket, never a thread, so they cannot starve a scrape.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exporter/web_config.h"
#include "platform/result.h"

namespace exporter {

struct LiveWeb;

struct ServerHooks {
  std::function<std::string()> status_page;  // HTML for GET "/"; empty: 404 as today
  // POST "/-/reload", run off the event threads; empty: 404.
  std::function<platform::Result<void>()> reload;
  // GET "/-/ready": 200 once it returns true, 503 before; empty: always ready. ("/-/healthy"
  // answers 200 whenever the server serves.)
  std::function<bool()> ready;
};

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on listen_address in host:port form (":2112" is every interface, IPv6 and IPv4;
  // "127.0.0.1:2112", "[::1]:2112") and serves until Stop. Errors read "listen tcp :2112: bind:
  // address already in use".
  platform::Result<void> Start(const std::string& listen_address, const WebConfig& web,
                               ServerHooks hooks = {});
  // Serves on sockets already listening, as systemd passes them (socket activation), instead of
  // opening one; they are closed by Stop. Errors read "listen on the sockets systemd passed: ...".
  platform::Result<void> StartOnSockets(const std::vector<int>& fds, const WebConfig& web,
                                        ServerHooks hooks = {});
  // Ends the server's threads, then closes every connection and the listening sockets.
  void Stop();
  // A web configuration read again (a reload): users, headers, rate limit and TLS material for
  // what comes next; connections already open keep their TLS session. On failure (the TLS
  // material does not serve) nothing changes. Called between Start and Stop.
  platform::Result<void> ApplyWebConfig(const WebConfig& web);
  // Whether every event loop has gone round since the time given; an idle loop does so once a
  // second, a loop stuck in an answer does not. Called between Start and Stop.
  bool ProgressedSince(std::chrono::steady_clock::time_point since) const;
  // The port listened on (useful after ":0"); 0 when not listening.
  int Port() const;

 private:
  struct State;
  // What the web configuration decides at run time; a rate limit whose settings are unchanged
  // keeps previous's bucket.
  static platform::Result<std::shared_ptr<const LiveWeb>> MakeLive(const WebConfig& web,
                                                                   const LiveWeb* previous);
  std::unique_ptr<State> state_;
};

// Registers the handler's own families (requests by status code, requests in flight).
void RegisterHandlerMetrics();

// Builds the response body for a scrape; gzip-compressed when asked for. A plain body is written
// into buffer's storage (a previous body's), which saves mapping fresh memory for it.
std::string RenderScrape(bool gzip, std::string buffer = {});

// Raises the soft limit on open files to the hard limit, so that many idle connections cannot
// use up the descriptors the checks need. Returns the soft limit in force afterwards.
long RaiseOpenFileLimit();

}  // namespace exporter
