#include "exporter/scrape_bodies.h"

#include <vector>

#include "exporter/http_server.h"
#include "exporter/scrape_gzip.h"
#include "platform/prom/registry.h"

namespace exporter {
namespace {

helpers::GaugeVec* g_requests_total = nullptr;

helpers::GaugeVec* g_in_flight = nullptr;

}  // namespace

ScrapeBodies::Body ScrapeBodies::Get(bool gzip, bool may_render) {
  Cached& cached = cached_[gzip ? 1 : 0];
  // A loop asking while another renders waits for that rendering and shares it.
  std::lock_guard<std::mutex> lock(cached.mu);
  const auto now = std::chrono::steady_clock::now();
  if (cached.body != nullptr && (now - cached.rendered < kReuseBody || !may_render)) {
    return cached.body;
  }
  const size_t kept = cached_[0].size + cached_[1].size;
  if (held_->bytes > kept + kMaxQueuedBodyBytes) {
    if (cached.body != nullptr) return cached.body;
    held_->starved = true;
    return nullptr;
  }
  // A plain body of megabytes in fresh memory faults in every page as it is written; the
  // previous body's buffer, once no client holds it, has its pages in place already. (It was
  // created non-const: only the bodies handed out are const.)
  std::string buffer;
  if (!gzip && cached.body.use_count() == 1) {
    buffer = std::move(*const_cast<std::string*>(cached.body.get()));  // NOLINT
  }
  cached.body.reset();
  cached.rendered = now;
  if (g_in_flight != nullptr) g_in_flight->Add({}, 1);
  auto* text = new std::string(RenderScrape(gzip, std::move(buffer)));
  if (g_in_flight != nullptr) g_in_flight->Add({}, -1);
  const size_t size = text->size();
  cached.size = size;
  held_->bytes += size;
  cached.body = Body(text, [held = held_, size](const std::string* t) {
    held->Release(size);
    delete t;
  });
  return cached.body;
}

void CountScrapeAnswered() {
  if (g_requests_total != nullptr) g_requests_total->Add({"200"}, 1);
}

std::string RenderScrape(bool gzip, std::string buffer) {
  if (gzip) {
    static auto* compressor = new ScrapeGzip();
    return compressor->Compress([](std::string& text, std::vector<size_t>& cuts) {
      helpers::Registry::Default().ExposeTo(text, &cuts);
    });
  }
  thread_local size_t last_size = 0;
  std::string text = std::move(buffer);
  text.clear();
  text.reserve(last_size + last_size / 8 + 256);
  helpers::Registry::Default().ExposeTo(text);
  last_size = text.size();
  return text;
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
  // Valid fixed names, registered once (the check above).
  static_cast<void>(helpers::Registry::Default().Register(g_requests_total));
  static_cast<void>(helpers::Registry::Default().Register(g_in_flight));
}

}  // namespace exporter
