// The tests now running, with their checks, schedules and statistics: start-up fills the set, a
// reload changes only what changed in the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exporter/config.h"
#include "exporter/entry_digest.h"
#include "exporter/options.h"
#include "exporter/scheduler.h"
#include "exporter/self_metrics.h"
#include "metrics/metrics.h"
#include "platform/result.h"

namespace exporter {

// Runs the check so that nothing it throws escapes: the failure is logged with the test's name
// and the test keeps its schedule.
void RunGuarded(metrics::Metric& check, const std::string& name, const std::string& type,
                std::chrono::system_clock::time_point tick);

// One run of a test as the scheduler makes it: the record's check, guarded, bounded by the
// test's timeout when it has one, and recorded in the record's statistics.
Scheduler::RunFn MakeRun(std::shared_ptr<TestRecord> record);

class RunningTests {
 public:
  RunningTests(Options options, std::string subsystem, Scheduler* scheduler, SelfMetrics* self,
               TestTable* table);
  ~RunningTests();
  RunningTests(const RunningTests&) = delete;
  RunningTests& operator=(const RunningTests&) = delete;

  // Start-up: creates and schedules each test in file order; the first problem is a fatal
  // entry (false is returned where the fatal entry does not end the process, in tests).
  bool Start(const std::vector<metrics::Test>& tests);

  // Reads the file again. A test whose entry is unchanged keeps its check, schedule and series;
  // a removed test stops and its series go; a new or changed test starts as at start-up. A file
  // that cannot be read, decoded or validated changes nothing: the error says why, and is logged
  // at error level. Reloads are serialised.
  platform::Result<void> Reload();
  // Tests now running.
  size_t Count();

 private:
  struct Running {
    EntryDigest key;  // of the entry's canonical text, to tell a changed entry
    std::shared_ptr<metrics::Metric> check;
    std::shared_ptr<TestRecord> record;
    Scheduler::TaskId id = 0;
  };
  struct Changes {
    size_t added = 0;
    size_t changed = 0;
    size_t removed = 0;
  };
  using NameIndex = std::map<std::string, size_t>;  // running_ position by test name

  // The running state of a test whose check the builder made; Init is called here.
  Running NewRunning(const metrics::Test& test, std::unique_ptr<metrics::Metric> check);
  Scheduler::TaskPlan Plan(const Running& r, const metrics::Test& test) const;
  void PublishTable();

  // The steps of a reload.
  platform::Error ReloadFailed(const std::string& err);
  // Builds the new and changed tests of the file, none started: a check for each, in file
  // order, nullptr for an unchanged test. The error joins the problems that refuse the file.
  platform::Result<std::vector<std::unique_ptr<metrics::Metric>>> BuildChanged(
      const std::vector<metrics::Test>& tests, const NameIndex& old_index);
  size_t StopRemoved(const std::vector<metrics::Test>& tests);
  Running StartNew(const metrics::Test& test, std::unique_ptr<metrics::Metric> check);
  Running ReplaceChanged(Running& prev, const metrics::Test& test,
                         std::unique_ptr<metrics::Metric> check);
  Changes Apply(const std::vector<metrics::Test>& tests, const NameIndex& old_index,
                std::vector<std::unique_ptr<metrics::Metric>>& built);

  const Options options_;
  const std::string subsystem_;
  Scheduler* scheduler_;
  SelfMetrics* self_;
  TestTable* table_;
  std::mutex reload_mu_;
  std::vector<Running> running_;  // file order
};

}  // namespace exporter
