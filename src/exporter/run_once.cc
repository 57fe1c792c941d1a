// --once and --test: tests built as at start-up and run once each, the exposition printed.
#include <iostream>
#include <set>

#include "exporter/command.h"
#include "exporter/config_loader.h"
#include "exporter/control_signals.h"
#include "exporter/http_server.h"
#include "exporter/startup_checks.h"
#include "platform/log/log.h"
#include "platform/prom/process_collector.h"
#include "platform/prom/registry.h"

namespace exporter {
namespace {

using helpers::Logobj;

// The tests of the file, or of names alone, built as at start-up and run once each in file
// order; the exposition goes to standard output. False after a fatal entry.
bool RunEachOnce(const Options& options, const YamlConfig& config,
                 const std::set<std::string>* names) {
  helpers::RegisterProcessCollector(helpers::Registry::Default());
  auto* self = new SelfMetrics(config.Subsystem, options.name_space, helpers::Registry::Default(),
                               options.per_test_metrics);
  self->ReloadResult(true, std::chrono::system_clock::now());
  auto* table = NewTestTable();

  // Every test is built as at start-up before the first one runs.
  std::vector<Scheduler::RunFn> runs;
  std::vector<std::shared_ptr<TestRecord>> records;
  TestBuilder builder = StartUpBuilder();
  for (const metrics::Test& test : config.Tests) {
    if (names != nullptr && names->count(test.Name) == 0) continue;
    std::shared_ptr<metrics::Metric> check =
        StartUpCheck(builder.Build(test), config.Subsystem, options.name_space);
    if (!check) return false;
    check->Init(config.Subsystem, options.name_space);
    records.push_back(std::make_shared<TestRecord>(self, test, check));
    runs.push_back(MakeRun(records.back()));
  }
  table->Set(records);
  for (const auto& run : runs) run(std::chrono::system_clock::now());
  std::cout << RenderScrape(false) << std::flush;
  return true;
}

}  // namespace

void RunOnce(const Options& options) {
  StopCommandsOnInterrupt();
  helpers::InitializeLog(options.debug ? 5 : 4);
  Logobj().Info("Starting with options", {{"debug", options.debug}, {"config", options.config}});
  const platform::Result<YamlConfig> config = LoadConfig(options.config);
  if (!config) {
    LogLoadFailure(config.error());
    return;
  }
  RunEachOnce(options, *config, nullptr);
}

int RunNamedTests(const Options& options, const std::vector<std::string>& names) {
  StopCommandsOnInterrupt();
  // Entries stay on standard error, beside the run they belong to, instead of going to syslog.
  Logobj().SetLevel(options.debug ? helpers::Level::kDebug : helpers::Level::kInfo);
  const platform::Result<YamlConfig> config = LoadConfig(options.config);
  if (!config) {
    LogLoadFailure(config.error());
    return 1;
  }
  std::set<std::string> known;
  for (const metrics::Test& test : config->Tests) known.insert(test.Name);
  for (const std::string& name : names) {
    if (known.count(name) != 0) continue;
    std::cerr << "--test " << name << ": " << options.config << " has no test named \"" << name
              << "\"\n"
              << std::flush;
    return 1;
  }
  const std::set<std::string> wanted(names.begin(), names.end());
  return RunEachOnce(options, *config, &wanted) ? 0 : 1;
}

}  // namespace exporter
