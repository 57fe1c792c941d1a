// The HTTP(S) endpoint: "/metrics" with the registry's exposition, over libevent's evhttp.
//
// Two event-loop threads (epoll) serve every connection: kept-alive, idle and half-sent
// connections hold a socket, never a thread, so they cannot starve a scrape.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "exporter/web_config.h"

namespace exporter {

struct ServerHooks {
  std::function<std::string()> status_page;        // HTML for GET "/"; empty: 404 as today
  std::function<bool(std::string* error)> reload;  // POST "/-/reload"; empty: 404
};

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on listen_address in host:port form (":2112" is every interface, IPv6 and IPv4;
  // "127.0.0.1:2112", "[::1]:2112") and serves until Stop. Returns an empty text, or why it
  // failed in the form "listen tcp :2112: bind: address already in use".
  std::string Start(const std::string& listen_address, const WebConfig& web,
                    ServerHooks hooks = {});
  // Ends the server's threads, then closes every connection and the listening socket.
  void Stop();
  // The port listened on (useful after ":0"); 0 when not listening.
  int Port() const;

 private:
  struct State;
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
