// The exporter's own families: how each test's runs went, the build, and the last reload. They
// make a hung or slow check visible (time() - last run > a few periods) and feed the status page.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helpers/log.h"
#include "helpers/registry.h"
#include "metrics/metrics.h"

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
  std::string last_error;  // the last error-level entry the test logged, as a key=value line
};

class SelfMetrics {
 public:
  // Creates and registers the families; a family the registry refuses (a namespace that is not
  // a valid name prefix) is logged and left out.
  SelfMetrics(const std::string& subsystem, const std::string& name_space,
              helpers::Registry& registry = helpers::Registry::Default());
  SelfMetrics(const SelfMetrics&) = delete;
  SelfMetrics& operator=(const SelfMetrics&) = delete;

  // Sets <ns>_config_last_reload_successful, and the success time when ok.
  void ReloadResult(bool ok, std::chrono::system_clock::time_point when);

  std::unique_ptr<helpers::GaugeVec> last_run;
  std::unique_ptr<helpers::GaugeVec> last_duration;
  std::unique_ptr<helpers::GaugeVec> runs;
  std::unique_ptr<helpers::GaugeVec> dropped;
  std::unique_ptr<helpers::GaugeVec> timeouts;
  std::unique_ptr<helpers::GaugeVec> build_info;
  std::unique_ptr<helpers::GaugeVec> reload_ok;
  std::unique_ptr<helpers::GaugeVec> reload_time;
};

// The statistics of one configured test. A record whose test was removed or replaced is
// detached: its series are deleted and a run still finishing writes nothing.
class TestRecord {
 public:
  TestRecord(SelfMetrics* metrics, const metrics::Test& test);
  TestRecord(const TestRecord&) = delete;
  TestRecord& operator=(const TestRecord&) = delete;

  void RunFinished(std::chrono::system_clock::time_point start, std::chrono::nanoseconds took,
                   bool timed_out);
  void TicksDropped(uint64_t n);
  void RecordError(std::string line);
  void Detach();
  TestStatus Status() const;
  const std::string& Name() const { return status_.name; }

 private:
  std::vector<std::string> Labels() const { return {status_.name, status_.type}; }

  SelfMetrics* metrics_;
  mutable std::mutex mu_;
  bool attached_ = true;
  TestStatus status_;
};

// The records of the tests now configured, in file order; the status page and the error hook
// read it, start-up and reloads replace it.
class TestTable {
 public:
  void Set(std::vector<std::shared_ptr<TestRecord>> records);
  void Add(std::shared_ptr<TestRecord> record);
  std::vector<TestStatus> Statuses() const;
  void RecordError(const std::string& name, std::string line);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TestRecord>> records_;
};

// Keeps each test's last error-level entry (entries carrying its name in the field `name`).
class LastErrorHook final : public helpers::LogHook {
 public:
  explicit LastErrorHook(TestTable* table) : table_(table) {}
  std::string Fire(const helpers::Entry& entry, const std::string& formatted) override;

 private:
  TestTable* table_;
};

// The git revision the binary was built from, or "unknown".
std::string BuildRevision();

}  // namespace exporter
