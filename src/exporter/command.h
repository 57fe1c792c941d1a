// The run action: logging, configuration, one scheduled task per test, then "/metrics".
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exporter/config.h"
#include "exporter/scheduler.h"
#include "exporter/self_metrics.h"
#include "exporter/systemd_notify.h"
#include "exporter/test_builder.h"
#include "helpers/log.h"
#include "helpers/sha256.h"
#include "metrics/metrics.h"

namespace exporter {

struct Options {
  bool debug = false;
  std::string config;
  std::string name_space = "korrin_exporter";
  std::string listen_address = ":2112";
  std::string web_config_file;   // TLS and basic authentication; empty: plain HTTP
  bool systemd_socket = false;   // serve on the sockets systemd passes, not on listen_address
  bool per_test_metrics = true;  // the five <ns>_test_* families
};

// SHA-256 of a test entry's canonical text: equal for entries a reload may keep running.
using EntryDigest = helpers::Sha256Digest;

// Runs the check so that nothing it throws escapes: the failure is logged with the test's name
// and the test keeps its schedule.
void RunGuarded(metrics::Metric& check, const std::string& name, const std::string& type,
                std::chrono::system_clock::time_point tick);

// One run of a test as the scheduler makes it: guarded, bounded by the test's timeout when it
// has one, and recorded in its statistics.
Scheduler::RunFn MakeRun(std::shared_ptr<metrics::Metric> check, const metrics::Test& test,
                         std::shared_ptr<TestRecord> record);

// The tests now running, with their checks, schedules and statistics. Start-up fills it; a
// reload changes only what changed in the file.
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
  // that cannot be read, decoded or validated changes nothing: false, with error set and an
  // error-level entry. Reloads are serialised.
  bool Reload(std::string* error);
  // Tests now running.
  size_t Count();

 private:
  struct Running {
    EntryDigest key;  // of the entry's canonical text, to tell a changed entry
    std::shared_ptr<metrics::Metric> check;
    std::shared_ptr<TestRecord> record;
    Scheduler::TaskId id = 0;
  };

  // The running state of a test whose check the builder made; Init is called here.
  Running NewRunning(const metrics::Test& test, std::unique_ptr<metrics::Metric> check);
  Scheduler::TaskPlan Plan(const Running& r, const metrics::Test& test) const;
  void PublishTable();

  const Options options_;
  const std::string subsystem_;
  Scheduler* scheduler_;
  SelfMetrics* self_;
  TestTable* table_;
  std::mutex reload_mu_;
  std::vector<Running> running_;  // file order
};

// Returns the process's exit status: 0 once a SIGTERM or SIGINT arrived, 1 when the metrics
// server cannot serve (after its one error entry). Start-up failures are fatal entries. The
// service manager, when there is one, is told of readiness, reloads and the stop, and its
// watchdog is fed while the scheduler and the HTTP loops move.
int Run(const Options& options, const SystemdEnvironment& systemd = {});

// --check-config: validates the file as start-up would and prints every problem (exit status 1)
// or "configuration OK: N tests" (0), without serving, running a check or using syslog.
int CheckConfig(const Options& options);

// --once: runs every test once in file order and prints the exposition on standard output.
void RunOnce(const Options& options);

// --test NAME...: builds and runs only the named tests once, as --once does, with their entries
// on standard error. Returns 1, after a line naming it, when the file has no test of a name.
int RunNamedTests(const Options& options, const std::vector<std::string>& names);

}  // namespace exporter
