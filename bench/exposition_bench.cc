// Cost of one scrape: writing the whole exposition of N series (labels as the checks set them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exporter/http_server.h"
#include "exporter/scrape_gzip.h"
#include "exporter/self_metrics.h"
#include "helpers/gauge_holder.h"
#include "platform/log/log.h"

namespace {

std::vector<helpers::GaugeHolder> holders(10, nullptr);

// N series spread over ten gauge families of five labels each, values of mixed kinds.
void Populate(int64_t series) {
  helpers::ResetGaugeHoldersForTest();
  helpers::Logobj().SetLevel(helpers::Level::kError);
  for (auto& h : holders) h = nullptr;
  for (int f = 0; f < 10; ++f) {
    holders[f] = nullptr;
    helpers::RegisterGaugeVec(
        "recorders", "korrin_exporter", "family_" + std::to_string(f), "bench", holders[f],
        {"metric_name", "metric_type", "component", "process_name"}, "Benchmark family");
  }
  for (int64_t i = 0; i < series; ++i) {
    const double value =
        i % 3 == 0 ? 1 : (i % 3 == 1 ? static_cast<double>(i) : 12.300000190734863 * i);
    holders[i % 10]->Set({"test-" + std::to_string(i), "process_check", "web", "nginx"}, value);
  }
}

void BM_Scrape(benchmark::State& state) {
  Populate(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = exporter::RenderScrape(false);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["series"] = static_cast<double>(state.range(0));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The shape bench/bench.sh scrapes: N file_dir_exist tests, each with its gauge and a row in
// each of the five per-test families (written from the tests' records when scraped).
void BM_ScrapeTests(benchmark::State& state) {
  Populate(0);
  helpers::GaugeHolder exists = nullptr;
  helpers::RegisterGaugeVec("bench", "korrin_exporter", "file_dir_exist", "file_dir_exist", exists,
                            {"metric_name", "metric_type", "component", "name"}, "Number of files");
  exporter::SelfMetrics self("bench", "korrin_exporter");
  std::vector<std::unique_ptr<exporter::TestRecord>> records;
  const auto now = std::chrono::system_clock::now();
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string name = std::to_string(i);
    name = "bench-" + std::string(5 - std::min<size_t>(5, name.size()), '0') + name;
    exists->Set({name, "file_dir_exist", "bench", "/tmp/korrin-bench/files/" + name},
                static_cast<double>(1 - i % 2));
    metrics::Test test;
    test.Name = name;
    test.Type = "file_dir_exist";
    test.Freq = 30;
    records.push_back(std::make_unique<exporter::TestRecord>(&self, test));
    for (int run = 0; run < 4; ++run) {
      records.back()->RunFinished(now + std::chrono::microseconds(i * 100 + run),
                                  std::chrono::nanoseconds(15000 + (i % 97) * 130), false);
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = exporter::RenderScrape(false);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  records.clear();
  helpers::ResetGaugeHoldersForTest();
}
BENCHMARK(BM_ScrapeTests)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The floor: copying text of the same size into a buffer.
void BM_WriteFloor(benchmark::State& state) {
  Populate(state.range(0));
  const std::string reference = exporter::RenderScrape(false);
  for (auto _ : state) {
    std::string out;
    out.reserve(reference.size());
    out.append(reference);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteFloor)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Scrapes in a row with nothing changed in between: every piece's compressed form is reused.
void BM_ScrapeGzip(benchmark::State& state) {
  Populate(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = exporter::RenderScrape(true);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeGzip)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Ten series set to new values before every scrape, as checks do between two scrapes.
void BM_ScrapeGzipTenChanged(benchmark::State& state) {
  const int64_t series = state.range(0);
  Populate(series);
  int64_t n = 0;
  for (auto _ : state) {
    for (int k = 0; k < 10; ++k) {
      const int64_t i = (n * 7919 + k * 997) % series;
      holders[i % 10]->Set({"test-" + std::to_string(i), "process_check", "web", "nginx"},
                           static_cast<double>(++n));
    }
    benchmark::DoNotOptimize(exporter::RenderScrape(true).data());
  }
}
BENCHMARK(BM_ScrapeGzipTenChanged)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The first gzip scrape: the whole text compressed.
void BM_ScrapeGzipCold(benchmark::State& state) {
  Populate(state.range(0));
  for (auto _ : state) {
    exporter::ScrapeGzip gzip;
    std::vector<size_t> cuts;
    std::string text;
    helpers::Registry::Default().ExposeTo(text, &cuts);
    benchmark::DoNotOptimize(gzip.Compress(std::move(text), cuts).data());
  }
}
BENCHMARK(BM_ScrapeGzipCold)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A check setting an existing series, as every run does.
void BM_SetExistingSeries(benchmark::State& state) {
  Populate(10000);
  helpers::GaugeVec* vec = helpers::Registry::Default().Find("korrin_exporter_family_3");
  const std::vector<std::string> labels = {"test-3", "process_check", "web", "nginx"};
  double v = 0;
  for (auto _ : state) vec->Set(labels, ++v);
}
BENCHMARK(BM_SetExistingSeries);

}  // namespace
