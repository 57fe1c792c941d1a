#include "exporter/running_tests.h"

#include <exception>
#include <random>
#include <set>
#include <thread>

#include "exporter/config_loader.h"
#include "exporter/startup_checks.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"

namespace exporter {
namespace {

using helpers::Logobj;

// "message (key=value ...)": a problem inside a reload's error text.
std::string ProblemText(const Problem& p) {
  std::string text = p.message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (p.fields.empty()) return text;
  helpers::Entry fields_only{p.time, p.level, "", p.fields};
  std::string line = helpers::FormatEntry(fields_only, false);  // "level=... key=value ...\n"
  line = line.substr(line.find(' ') + 1);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return text + " (" + line + ")";
}

void Stagger() {
  std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 9)(rng)));
}

// Deletes the series a test's check set (every series carrying its name).
void DeleteSeries(const metrics::Metric& check, const std::string& name) {
  for (const auto& [key, vec] : check.Values()) {
    if (vec != nullptr) vec->DeleteMatching("metric_name", name);
  }
}

// Why a reload refuses a file whose subsystem differs from the running one. Every gauge carries
// the subsystem as a constant label fixed when it was created, so a change takes a restart; a
// file with no subsystem at all is more likely emptied or truncated than meant.
std::string SubsystemChange(const std::string& running, const YamlConfig& config) {
  if (config.Subsystem.empty() && config.Tests.empty()) {
    return "the file has no subsystem and no tests (running: subsystem \"" + running +
           "\"); an empty file is not taken over the running tests";
  }
  if (config.Subsystem.empty()) {
    return "the file has no subsystem (running: \"" + running +
           "\"); a change of subsystem takes a restart";
  }
  return "subsystem changed from \"" + running + "\" to \"" + config.Subsystem +
         "\"; that takes a restart";
}

}  // namespace

void RunGuarded(metrics::Metric& check, const std::string& name, const std::string& type,
                TickTime tick) {
  try {
    check.Run(tick);
  } catch (const std::exception& e) {
    helpers::Logobj().Error("Test run failed", {{"name", name}, {"type", type}, {"err", e.what()}});
  } catch (...) {
    helpers::Logobj().Error("Test run failed",
                            {{"name", name}, {"type", type}, {"err", "unknown exception"}});
  }
}

Scheduler::RunFn MakeRun(std::shared_ptr<TestRecord> record) {
  // Held for every test, so it holds the record alone (which keeps the check, name, type and
  // timeout): small enough for std::function to keep without an allocation of its own.
  return [record = std::move(record)](TickTime tick) {
    const auto started = std::chrono::system_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    bool expired = false;
    const RunningTestScope running(record.get());
    const helpers::ScopedCommandOwner owner(record->Name(), record->Type());
    metrics::Metric& check = record->Check();
    if (record->Timeout() > 0) {
      const helpers::ScopedCommandDeadline deadline(
          SaturatingAdd(t0, std::chrono::seconds(record->Timeout())));
      RunGuarded(check, record->Name(), record->Type(), tick);
      expired = deadline.Expired();
    } else {
      RunGuarded(check, record->Name(), record->Type(), tick);
    }
    record->RunFinished(started, std::chrono::steady_clock::now() - t0, expired);
  };
}

RunningTests::RunningTests(Options options, std::string subsystem, Scheduler* scheduler,
                           SelfMetrics* self, TestTable* table)
    : options_(std::move(options)),
      subsystem_(std::move(subsystem)),
      scheduler_(scheduler),
      self_(self),
      table_(table) {}

RunningTests::~RunningTests() {
  for (const Running& r : running_) scheduler_->Remove(r.id, {});
}

RunningTests::Running RunningTests::NewRunning(const metrics::Test& test,
                                               std::unique_ptr<metrics::Metric> check) {
  Running r;
  r.key = EntryKey(test);
  r.check = std::move(check);
  r.check->Init(subsystem_, options_.name_space);
  r.record = std::make_shared<TestRecord>(self_, test, r.check);
  return r;
}

Scheduler::TaskPlan RunningTests::Plan(const Running& r, const metrics::Test& test) const {
  Scheduler::TaskPlan plan;
  plan.name = test.Name;
  plan.period = std::chrono::seconds(test.Freq);
  plan.run = MakeRun(r.record);
  plan.dropped = [record = r.record](uint64_t n) { record->TicksDropped(n); };
  return plan;
}

void RunningTests::PublishTable() {
  std::vector<std::shared_ptr<TestRecord>> records;
  records.reserve(running_.size());
  for (const Running& r : running_) records.push_back(r.record);
  table_->Set(std::move(records));
}

bool RunningTests::Start(const std::vector<metrics::Test>& tests) {
  std::lock_guard<std::mutex> lock(reload_mu_);
  TestBuilder builder = StartUpBuilder();
  running_.reserve(tests.size());
  for (const metrics::Test& test : tests) {
    std::unique_ptr<metrics::Metric> check =
        StartUpCheck(builder.Build(test), subsystem_, options_.name_space);
    if (!check) return false;
    Running r = NewRunning(test, std::move(check));
    Stagger();
    r.id = scheduler_->Add(Plan(r, test));
    table_->Add(r.record);  // on the status page, and its errors recorded, from now on
    running_.push_back(std::move(r));
  }
  PublishTable();  // the same records in a table of their exact size
  return true;
}

size_t RunningTests::Count() {
  std::lock_guard<std::mutex> lock(reload_mu_);
  return running_.size();
}

platform::Error RunningTests::ReloadFailed(const std::string& err) {
  Logobj().Error("Unable to reload config file", {{"config", options_.config}, {"err", err}});
  self_->ReloadResult(false, std::chrono::system_clock::now());
  return platform::Error{err};
}

// The whole file is built before anything changes: new and changed tests get their checks and
// clients, not yet started; unchanged ones keep theirs. Any problem start-up would find fatal
// refuses the file; params that did not decode are logged and the test runs, as there.
platform::Result<std::vector<std::unique_ptr<metrics::Metric>>> RunningTests::BuildChanged(
    const std::vector<metrics::Test>& tests, const NameIndex& old_index) {
  TestBuilder builder(TestBuilder::Options{
      .first_problem_only = false, .creating = {}, .keep = [&](const metrics::Test& test) {
        const auto old = old_index.find(test.Name);
        return old != old_index.end() && running_[old->second].key == EntryKey(test);
      }});
  std::vector<std::string> problems;
  std::vector<std::unique_ptr<metrics::Metric>> built(tests.size());
  for (size_t i = 0; i < tests.size(); ++i) {
    BuiltTest b = builder.Build(tests[i]);
    for (const Problem& p : b.problems) {
      if (p.level <= helpers::Level::kFatal) problems.push_back(ProblemText(p));
    }
    built[i] = std::move(b.check);
  }
  std::string joined;
  for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  if (!joined.empty()) return platform::Error{joined};
  return built;
}

size_t RunningTests::StopRemoved(const std::vector<metrics::Test>& tests) {
  std::set<std::string> kept_names;
  for (const metrics::Test& test : tests) kept_names.insert(test.Name);
  size_t removed = 0;
  for (Running& r : running_) {
    const std::string& name = r.record->Name();
    if (kept_names.count(name) != 0) continue;
    r.record->Detach();
    DeleteSeries(*r.check, name);
    scheduler_->Remove(r.id, [check = r.check, name] { DeleteSeries(*check, name); });
    ++removed;
  }
  return removed;
}

RunningTests::Running RunningTests::StartNew(const metrics::Test& test,
                                             std::unique_ptr<metrics::Metric> check) {
  Running r = NewRunning(test, std::move(check));
  Stagger();
  r.id = scheduler_->Add(Plan(r, test));
  return r;
}

RunningTests::Running RunningTests::ReplaceChanged(Running& prev, const metrics::Test& test,
                                                   std::unique_ptr<metrics::Metric> check) {
  prev.record->Detach();
  const std::string& prev_name = prev.record->Name();
  DeleteSeries(*prev.check, prev_name);
  Running r = NewRunning(test, std::move(check));
  r.id = prev.id;
  Stagger();
  // The new check's runs wait until the old one's last run has returned and its series are
  // gone, so the two never write the same series.
  scheduler_->Replace(r.id, Plan(r, test),
                      [check = prev.check, name = prev_name] { DeleteSeries(*check, name); });
  return r;
}

// Stops removed tests, replaces changed ones, starts new ones and keeps the rest, in file order.
RunningTests::Changes RunningTests::Apply(const std::vector<metrics::Test>& tests,
                                          const NameIndex& old_index,
                                          std::vector<std::unique_ptr<metrics::Metric>>& built) {
  Changes changes;
  changes.removed = StopRemoved(tests);
  std::vector<Running> next;
  next.reserve(tests.size());
  for (size_t i = 0; i < tests.size(); ++i) {
    const metrics::Test& test = tests[i];
    const auto old = old_index.find(test.Name);
    if (!built[i]) {  // unchanged
      next.push_back(std::move(running_[old->second]));
      continue;
    }
    LogCreatingTest(test);
    if (old == old_index.end()) {
      next.push_back(StartNew(test, std::move(built[i])));
      ++changes.added;
    } else {
      next.push_back(ReplaceChanged(running_[old->second], test, std::move(built[i])));
      ++changes.changed;
    }
  }
  running_ = std::move(next);
  return changes;
}

platform::Result<void> RunningTests::Reload() {
  std::lock_guard<std::mutex> lock(reload_mu_);
  const platform::Result<YamlConfig> loaded = LoadConfig(options_.config);
  if (!loaded) return ReloadFailed(loaded.error());
  const YamlConfig& config = *loaded;
  if (config.Subsystem != subsystem_) return ReloadFailed(SubsystemChange(subsystem_, config));
  NameIndex old_index;
  for (size_t i = 0; i < running_.size(); ++i) old_index[running_[i].record->Name()] = i;
  platform::Result<std::vector<std::unique_ptr<metrics::Metric>>> built =
      BuildChanged(config.Tests, old_index);
  if (!built) return ReloadFailed(built.error());

  const Changes changes = Apply(config.Tests, old_index, *built);
  PublishTable();
  self_->ReloadResult(true, std::chrono::system_clock::now());
  Logobj().Info("Config reloaded",
                {{"config", options_.config},
                 {"added", changes.added},
                 {"changed", changes.changed},
                 {"removed", changes.removed},
                 {"unchanged", running_.size() - changes.added - changes.changed}});
  return {};
}

}  // namespace exporter
