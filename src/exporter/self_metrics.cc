#include "exporter/self_metrics.h"

#include <utility>

#ifndef KORRIN_VERSION
#define KORRIN_VERSION "unknown"
#endif
#ifndef KORRIN_REVISION
#define KORRIN_REVISION "unknown"
#endif

namespace exporter {
namespace {

std::string FullName(const std::string& name_space, const std::string& name) {
  return name_space.empty() ? name : name_space + "_" + name;
}

std::unique_ptr<helpers::GaugeVec> Family(helpers::Registry& registry, const std::string& name,
                                          const std::string& help, helpers::LabelPairs constant,
                                          std::vector<std::string> labels,
                                          helpers::GaugeVec::Kind kind) {
  auto vec =
      std::make_unique<helpers::GaugeVec>(name, help, std::move(constant), std::move(labels), kind);
  const std::string err = registry.Register(vec.get());
  if (!err.empty()) {
    helpers::Logobj().Error("Unable to register the exporter's own metrics", {{"err", err}});
  }
  return vec;
}

}  // namespace

std::string BuildRevision() { return KORRIN_REVISION; }

SelfMetrics::SelfMetrics(const std::string& subsystem, const std::string& name_space,
                         helpers::Registry& registry) {
  using Kind = helpers::GaugeVec::Kind;
  const helpers::LabelPairs sub = {{"subsystem", subsystem}};
  const std::vector<std::string> labels = {"metric_name", "metric_type"};
  auto per_test = [&](const char* name, const char* help, Kind kind) {
    return Family(registry, FullName(name_space, name), help, sub, labels, kind);
  };
  last_run =
      per_test("test_last_run_timestamp_seconds",
               "Time the test's last run started, in seconds since the epoch.", Kind::kGauge);
  last_duration = per_test("test_last_run_duration_seconds",
                           "How long the test's last run took, in seconds.", Kind::kGauge);
  runs = per_test("test_runs_total", "Runs of the test that finished.", Kind::kCounter);
  dropped =
      per_test("test_ticks_dropped_total",
               "Ticks dropped because the test's previous run was still going.", Kind::kCounter);
  timeouts =
      per_test("test_timeouts_total",
               "Runs of the test whose command was stopped at the test's timeout.", Kind::kCounter);
  build_info = Family(registry, FullName(name_space, "build_info"),
                      "A metric with a constant '1' value labelled by the exporter's version and "
                      "the revision it was built from.",
                      {}, {"version", "revision"}, Kind::kGauge);
  build_info->Set({KORRIN_VERSION, BuildRevision()}, 1);
  reload_ok =
      Family(registry, FullName(name_space, "config_last_reload_successful"),
             "Whether the last configuration reload attempt was successful.", {}, {}, Kind::kGauge);
  reload_time =
      Family(registry, FullName(name_space, "config_last_reload_success_timestamp_seconds"),
             "Timestamp of the last successful configuration reload.", {}, {}, Kind::kGauge);
}

void SelfMetrics::ReloadResult(bool ok, std::chrono::system_clock::time_point when) {
  reload_ok->Set({}, ok ? 1 : 0);
  if (ok) {
    reload_time->Set({}, std::chrono::duration<double>(when.time_since_epoch()).count());
  }
}

TestRecord::TestRecord(SelfMetrics* metrics, const metrics::Test& test) : metrics_(metrics) {
  status_.name = test.Name;
  status_.type = test.Type;
  status_.freq = test.Freq;
  status_.timeout = test.Timeout;
  // Counters start at 0 so rate() sees the first increment; the last-run families appear with
  // the first run.
  const auto labels = Labels();
  metrics_->runs->Set(labels, 0);
  metrics_->dropped->Set(labels, 0);
  metrics_->timeouts->Set(labels, 0);
}

void TestRecord::RunFinished(std::chrono::system_clock::time_point start,
                             std::chrono::nanoseconds took, bool timed_out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!attached_) return;
  status_.last_run = start;
  status_.last_duration = std::chrono::duration<double>(took).count();
  ++status_.runs;
  if (timed_out) ++status_.timeouts;
  const auto labels = Labels();
  metrics_->last_run->Set(labels, std::chrono::duration<double>(start.time_since_epoch()).count());
  metrics_->last_duration->Set(labels, status_.last_duration);
  metrics_->runs->Set(labels, static_cast<double>(status_.runs));
  metrics_->timeouts->Set(labels, static_cast<double>(status_.timeouts));
}

void TestRecord::TicksDropped(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!attached_) return;
  status_.dropped += n;
  metrics_->dropped->Set(Labels(), static_cast<double>(status_.dropped));
}

void TestRecord::RecordError(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (attached_) status_.last_error = std::move(line);
}

void TestRecord::Detach() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!attached_) return;
  attached_ = false;
  for (helpers::GaugeVec* vec :
       {metrics_->last_run.get(), metrics_->last_duration.get(), metrics_->runs.get(),
        metrics_->dropped.get(), metrics_->timeouts.get()}) {
    vec->DeleteMatching("metric_name", status_.name);
  }
}

TestStatus TestRecord::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

void TestTable::Set(std::vector<std::shared_ptr<TestRecord>> records) {
  std::lock_guard<std::mutex> lock(mu_);
  records_ = std::move(records);
}

void TestTable::Add(std::shared_ptr<TestRecord> record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(record));
}

std::vector<TestStatus> TestTable::Statuses() const {
  std::vector<std::shared_ptr<TestRecord>> records;
  {
    std::lock_guard<std::mutex> lock(mu_);
    records = records_;
  }
  std::vector<TestStatus> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r->Status());
  return out;
}

void TestTable::RecordError(const std::string& name, std::string line) {
  std::shared_ptr<TestRecord> record;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_) {
      if (r->Name() == name) {
        record = r;
        break;
      }
    }
  }
  if (record) record->RecordError(std::move(line));
}

std::string LastErrorHook::Fire(const helpers::Entry& entry, const std::string& /*formatted*/) {
  if (entry.level > helpers::Level::kError) return "";
  for (const auto& [key, value] : entry.fields) {
    if (key == "name") {
      std::string line = helpers::FormatEntry(entry, false);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      table_->RecordError(value.Text(), std::move(line));
      break;
    }
  }
  return "";
}

}  // namespace exporter
