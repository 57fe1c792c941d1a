#include "exporter/http_server.h"

#include <civetweb.h>
#include <zlib.h>

#include <atomic>
#include <cstring>

#include "helpers/registry.h"

namespace exporter {
namespace {

helpers::GaugeVec* g_requests_total = nullptr;
helpers::GaugeVec* g_in_flight = nullptr;

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The fastest level: scrapes are frequent and the text compresses well anyway.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool AcceptsGzip(const mg_connection* conn) {
  const char* enc = mg_get_header(conn, "Accept-Encoding");
  return enc != nullptr && std::strstr(enc, "gzip") != nullptr;
}

void Send(mg_connection* conn, int status, const char* type, const std::string& body, bool gzip) {
  mg_response_header_start(conn, status);
  mg_response_header_add(conn, "Content-Type", type, -1);
  if (gzip) mg_response_header_add(conn, "Content-Encoding", "gzip", -1);
  const std::string length = std::to_string(body.size());
  mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
  mg_response_header_send(conn);
  mg_write(conn, body.data(), body.size());
}

int HandleHooks(mg_connection* conn, const mg_request_info* req, const ServerHooks& hooks) {
  if (std::strcmp(req->local_uri, "/") == 0 && hooks.status_page) {
    Send(conn, 200, "text/html; charset=utf-8", hooks.status_page(), false);
    return 200;
  }
  if (std::strcmp(req->local_uri, "/-/reload") == 0 && hooks.reload) {
    if (std::strcmp(req->request_method, "POST") != 0) {
      Send(conn, 405, "text/plain; charset=utf-8", "Only POST requests allowed\n", false);
      return 405;
    }
    std::string error;
    if (!hooks.reload(&error)) {
      Send(conn, 500, "text/plain; charset=utf-8", "failed to reload config: " + error + "\n",
           false);
      return 500;
    }
    Send(conn, 200, "text/plain; charset=utf-8", "", false);
    return 200;
  }
  return 0;
}

int Handle(mg_connection* conn, void* cbdata) {
  const mg_request_info* req = mg_get_request_info(conn);
  if (const int status = HandleHooks(conn, req, *static_cast<const ServerHooks*>(cbdata))) {
    return status;
  }
  if (std::strcmp(req->local_uri, "/metrics") != 0) {
    Send(conn, 404, "text/plain; charset=utf-8", "404 page not found\n", false);
    return 404;
  }
  if (g_in_flight != nullptr) g_in_flight->Add({}, 1);
  const bool gzip = AcceptsGzip(conn);
  const std::string body = RenderScrape(gzip);
  if (g_in_flight != nullptr) g_in_flight->Add({}, -1);
  if (g_requests_total != nullptr) g_requests_total->Add({"200"}, 1);
  Send(conn, 200, kContentType, body, gzip);
  return 200;
}

int LogMessage(const mg_connection* /*conn*/, const char* /*message*/) {
  return 1;  // keep CivetWeb's own chatter off standard error
}

}  // namespace

std::string RenderScrape(bool gzip) {
  thread_local size_t last_size = 0;
  std::string text;
  text.reserve(last_size + last_size / 8 + 256);
  helpers::Registry::Default().ExposeTo(text);
  last_size = text.size();
  return gzip ? Gzip(text) : text;
}

void RegisterHandlerMetrics() {
  if (g_requests_total != nullptr) return;
  g_requests_total = new helpers::GaugeVec("promhttp_metric_handler_requests_total",
                                           "Total number of scrapes by HTTP status code.", {},
                                           {"code"}, helpers::GaugeVec::Kind::kCounter);
  for (const char* code : {"200", "500", "503"}) g_requests_total->Set({code}, 0);
  g_in_flight = new helpers::GaugeVec("promhttp_metric_handler_requests_in_flight",
                                      "Current number of scrapes being served.", {}, {});
  g_in_flight->Set({}, 0);
  helpers::Registry::Default().Register(g_requests_total);
  helpers::Registry::Default().Register(g_in_flight);
}

MetricsServer::~MetricsServer() { Stop(); }

std::string MetricsServer::Start(const std::string& port, ServerHooks hooks) {
  hooks_ = std::move(hooks);
  mg_init_library(0);
  // A few workers serve scrapes; connections are not kept open and a client that stalls is cut
  // off, so idle or slow clients cannot hold every worker.
  const char* options[] = {
      "listening_ports",    port.c_str(), "num_threads", "4", "enable_keep_alive", "no",
      "request_timeout_ms", "5000",       nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = LogMessage;
  mg_init_data init{&callbacks, nullptr, options};
  char text[256] = {0};
  unsigned code = 0;
  mg_error_data error{&code, text, sizeof text};
  ctx_ = mg_start2(&init, &error);
  if (ctx_ == nullptr) {
    return "listen tcp :" + port + ": " + (text[0] != '\0' ? std::string(text) : "cannot listen");
  }
  mg_set_request_handler(ctx_, "/", Handle, &hooks_);
  return "";
}

void MetricsServer::Stop() {
  if (ctx_ != nullptr) {
    mg_stop(ctx_);
    ctx_ = nullptr;
  }
}

}  // namespace exporter
