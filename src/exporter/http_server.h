// The "/metrics" endpoint: the registry's exposition over CivetWeb.
#pragma once

#include <string>

struct mg_context;

namespace exporter {

class MetricsServer {
 public:
  MetricsServer() = default;
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on the port ("2112") on every interface. Returns an empty text, or why it failed.
  std::string Start(const std::string& port);
  void Stop();

 private:
  mg_context* ctx_ = nullptr;
};

// Registers the handler's own families (requests by status code, requests in flight).
void RegisterHandlerMetrics();

// Builds the response body for a scrape; gzip-compressed when asked for.
std::string RenderScrape(bool gzip);

}  // namespace exporter
