// The "/metrics" endpoint: the registry's exposition over CivetWeb.
#pragma once

#include <functional>
#include <string>

struct mg_context;

namespace exporter {

struct ServerHooks {
  std::function<std::string()> status_page;        // HTML for GET "/"; empty: 404 as today
  std::function<bool(std::string* error)> reload;  // POST "/-/reload"; empty: 404
};

class MetricsServer {
 public:
  MetricsServer() = default;
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on the port ("2112") on every interface. Returns an empty text, or why it failed.
  std::string Start(const std::string& port, ServerHooks hooks = {});
  // Closes the listener first, then waits for requests being served.
  void Stop();

 private:
  mg_context* ctx_ = nullptr;
  ServerHooks hooks_;
};

// Registers the handler's own families (requests by status code, requests in flight).
void RegisterHandlerMetrics();

// Builds the response body for a scrape; gzip-compressed when asked for.
std::string RenderScrape(bool gzip);

}  // namespace exporter
