#include "exporter/command.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <random>
#include <set>
#include <thread>

#include "exporter/config.h"
#include "exporter/http_server.h"
#include "exporter/scheduler.h"
#include "helpers/log.h"
#include "helpers/registry.h"
#include "metrics/factories.h"
#include "metrics/params.h"

namespace exporter {
namespace {

using helpers::Logobj;

helpers::Fields TestFields(const metrics::Test& t) {
  return {
      {"name", t.Name}, {"description", t.Description}, {"type", t.Type}, {"frequency", t.Freq}};
}

void Stagger() {
  std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 9)(rng)));
}

}  // namespace

std::function<void(std::chrono::system_clock::time_point)> GuardedRun(metrics::Metric* check,
                                                                      const metrics::Test& test) {
  return [check, name = test.Name, type = test.Type](TickTime tick) {
    try {
      check->Run(tick);
    } catch (const std::exception& e) {
      helpers::Logobj().Error("Test run failed",
                              {{"name", name}, {"type", type}, {"err", e.what()}});
    } catch (...) {
      helpers::Logobj().Error("Test run failed",
                              {{"name", name}, {"type", type}, {"err", "unknown exception"}});
    }
  };
}

void Run(const Options& options) {
  helpers::InitializeLog(options.debug ? 5 : 4);
  Logobj().Info("Starting with options", {{"debug", options.debug}, {"config", options.config}});

  YAML::Node root;
  std::string error;
  if (!ReadConfigFile(options.config, &root, &error)) {
    Logobj().Fatal("Unable to load config file: " + error + " \n");
    return;
  }
  YamlConfig config;
  if (!DecodeYamlConfig(root, &config, &error)) {
    Logobj().Fatal("Error parsing YAML file: " + error + "\n");
    return;
  }

  helpers::RegisterProcessCollector(helpers::Registry::Default());
  RegisterHandlerMetrics();
  helpers::RegisterLogEntriesDropped(config.Subsystem, options.name_space);

  // Check objects and their tasks live as long as the process (never destroyed).
  auto* checks = new std::vector<std::unique_ptr<metrics::Metric>>();
  auto* scheduler = new Scheduler();
  std::set<std::string> names;
  for (const metrics::Test& test : config.Tests) {
    if (!names.insert(test.Name).second) {
      Logobj().Fatal("Error parsing YAML file: duplicate metric name: " + test.Name);
      return;
    }
    helpers::Fields fields = TestFields(test);
    fields.emplace_back("params", metrics::DefaultText(test.Params));
    Logobj().Info("Creating Test", fields);
    std::unique_ptr<metrics::Metric> check = metrics::TypedMetric(test);
    if (!check) {
      Logobj().Fatal("This test type is unknown", TestFields(test));
      return;
    }
    if (test.Freq <= 0 || test.Freq > kMaxFreqSeconds) {
      Logobj().Fatal("Invalid test frequency: freq must be a whole number of seconds from 1 to " +
                         std::to_string(kMaxFreqSeconds),
                     TestFields(test));
      return;
    }
    check->Init(config.Subsystem, options.name_space);
    Stagger();
    scheduler->Add(std::chrono::seconds(test.Freq), GuardedRun(check.get(), test));
    checks->push_back(std::move(check));
  }

  auto* server = new MetricsServer();
  const std::string err = server->Start(options.port);
  if (!err.empty()) {
    Logobj().Error(err);
    return;
  }
  for (;;) ::pause();
}

}  // namespace exporter
