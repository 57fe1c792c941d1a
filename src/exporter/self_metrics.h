// The exporter's own families: how each test's runs went, the build, and the last reload. They
// make a hung or slow check visible (time() - last run > a few periods) and feed the status page.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exporter/test_series.h"
#include "metrics/metrics.h"
#include "platform/log/log.h"
#include "platform/prom/gauge_vec.h"
#include "platform/prom/registry.h"

namespace exporter {

// One row of the status page.
struct TestStatus {
  std::string name;
  std::string type;
  int64_t freq = 0;
  int64_t timeout = 0;
  std::optional<std::chrono::system_clock::time_point> last_run;
  double last_duration = 0;  // seconds
  uint64_t runs = 0;
  uint64_t dropped = 0;
  uint64_t timeouts = 0;
  std::string last_error;         // the last error-level entry the test logged, as a key=value line
  std::vector<SeriesRow> series;  // what the test's check publishes now (TestTable::Statuses)
};

class TestRecord;

class SelfMetrics {
 public:
  // Creates and registers the families; a family the registry refuses (a namespace that is not
  // a valid name prefix) is logged and left out. Without per_test, the five per-test families
  // are not registered (the records still feed the status page).
  SelfMetrics(const std::string& subsystem, const std::string& name_space,
              helpers::Registry& registry = helpers::Registry::Default(), bool per_test = true);
  SelfMetrics(const SelfMetrics&) = delete;
  SelfMetrics& operator=(const SelfMetrics&) = delete;

  // Sets <ns>_config_last_reload_successful, and the success time when ok.
  void ReloadResult(bool ok, std::chrono::system_clock::time_point when);
  // The same for the web configuration file: <ns>_web_config_last_reload_successful and its
  // success time.
  void WebReloadResult(bool ok, std::chrono::system_clock::time_point when);

  // <ns>_worker_threads and <ns>_commands_running, read when scraped: how busy the pool is.
  static void RegisterPool(const std::string& name_space, std::function<size_t()> worker_threads,
                           helpers::Registry& registry = helpers::Registry::Default());

  std::unique_ptr<helpers::GaugeVec> build_info;
  std::unique_ptr<helpers::GaugeVec> reload_ok;
  std::unique_ptr<helpers::GaugeVec> reload_time;
  std::unique_ptr<helpers::GaugeVec> web_reload_ok;
  std::unique_ptr<helpers::GaugeVec> web_reload_time;

 private:
  friend class TestRecord;
  enum class PerTest { kLastRun, kLastDuration, kRuns, kDropped, kTimeouts };
  static constexpr size_t kPerTestFamilies = 5;
  static uint8_t Bit(PerTest which) { return static_cast<uint8_t>(1U << static_cast<int>(which)); }

  // One reading of every attached record, in series order. The records lie scattered through
  // the heap, so the first per-test family a scrape writes reads them all once and the other
  // four write from here; the five families then also show one instant.
  struct Reading {
    uint32_t labels_end = 0;   // in labels: `name",metric_type="type",`
    bool same_series = false;  // as the row before (two records of one name and type)
    uint8_t present = 0;       // a bit per PerTest: the family has a series for it
    std::array<double, kPerTestFamilies> values{};
  };
  struct Readings {
    std::string labels;
    std::vector<Reading> rows;
    uint8_t written = 0;  // a bit per family that has written from these rows; 0: none taken
  };

  // The per-test families are written at scrape time from the records of the tests: kept as
  // series, 10,000 tests would hold 50,000 rendered series for five numbers each.
  void RegisterPerTest(helpers::Registry& registry, const std::string& name,
                       const std::string& help, const char* type, PerTest which);
  // row_start is the family's name and `{metric_name="`.
  void WritePerTest(const std::string& row_start, const std::string& header, PerTest which,
                    std::string& out, std::vector<size_t>* cuts) const;
  // Takes readings_ from the records (under mu_).
  void ReadRecords() const;
  void Attach(TestRecord* record);
  void Detach(TestRecord* record);

  std::string subsystem_label_;  // `subsystem="..."}`, the series' last label
  mutable std::mutex mu_;
  mutable std::vector<TestRecord*> records_;  // attached records, in series order when sorted_
  mutable bool sorted_ = true;
  uint8_t registered_ = 0;  // a bit per per-test family the registry took (under mu_)
  // Taken when a family finds none or finds it has written from them already; dropped once
  // every registered family has written, so idle memory does not grow with the tests.
  mutable Readings readings_;
};

// The statistics of one configured test. A record whose test was removed or replaced is
// detached: its series are gone and a run still finishing writes nothing.
class TestRecord {
 public:
  // check: the test's check, which its runs run and whose series the status page shows; none
  // for a record that only keeps statistics.
  TestRecord(SelfMetrics* metrics, const metrics::Test& test,
             std::shared_ptr<metrics::Metric> check = nullptr);
  ~TestRecord();
  TestRecord(const TestRecord&) = delete;
  TestRecord& operator=(const TestRecord&) = delete;

  void RunFinished(std::chrono::system_clock::time_point start, std::chrono::nanoseconds took,
                   bool timed_out);
  void TicksDropped(uint64_t n);
  void RecordError(std::string line);
  void Detach();
  TestStatus Status() const;
  const std::string& Name() const { return name_; }
  const std::string& Type() const { return type_; }
  int64_t Timeout() const { return timeout_; }
  metrics::Metric& Check() const { return *check_; }

 private:
  friend class SelfMetrics;
  friend class TestTable;  // reads check_ when the page is drawn
  static constexpr int64_t kNeverRan = std::numeric_limits<int64_t>::min();

  // Series order: by name, then type, as label values (invalid UTF-8 replaced).
  static bool SeriesBefore(const TestRecord* a, const TestRecord* b);
  // Appends `...",metric_type="...",`: the labels after `{metric_name="`.
  void AppendLabels(std::string& out) const;
  std::optional<double> Value(SelfMetrics::PerTest which) const;

  SelfMetrics* metrics_;
  const std::string name_;
  const std::string type_;
  const int64_t freq_;
  const int64_t timeout_;
  const bool plain_labels_;  // name and type are written as they are (valid, nothing to escape)
  // Written by the test's runs, read by scrapes without a lock.
  std::atomic<int64_t> last_run_ns_{kNeverRan};  // since the epoch
  std::atomic<int64_t> last_duration_ns_{0};
  std::atomic<uint64_t> runs_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> timeouts_{0};
  std::atomic<bool> attached_{true};
  const std::shared_ptr<metrics::Metric> check_;
  std::string last_error_;  // guarded by one mutex all records share: errors are rare
};

// The records of the tests now configured, in file order; the status page and the error hook
// read it, start-up and reloads replace it.
class TestTable {
 public:
  void Set(std::vector<std::shared_ptr<TestRecord>> records);
  void Add(std::shared_ptr<TestRecord> record);
  std::vector<TestStatus> Statuses() const;
  // Whether a test of that name is configured (and so took the line).
  bool RecordError(const std::string& name, std::string line);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TestRecord>> records_;
};

// Marks, while alive, the test whose run the calling thread is in: an error entry without a
// `name` field logged meanwhile (a shared helper's "Unable to execute command") is that test's.
class RunningTestScope {
 public:
  explicit RunningTestScope(TestRecord* record);
  ~RunningTestScope();
  RunningTestScope(const RunningTestScope&) = delete;
  RunningTestScope& operator=(const RunningTestScope&) = delete;

 private:
  TestRecord* previous_;
};

// Keeps each test's last error-level entry: entries carrying its name in the field `name`, and
// entries without that field logged during its run (RunningTestScope).
class LastErrorHook final : public helpers::LogHook {
 public:
  explicit LastErrorHook(TestTable* table) : table_(table) {}
  platform::Result<void> Fire(const helpers::Entry& entry, const std::string& formatted) override;

 private:
  TestTable* table_;
};

// The git revision the binary was built from, or "unknown".
std::string BuildRevision();

}  // namespace exporter
