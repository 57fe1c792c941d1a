#include "exporter/command.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "exporter/http_server.h"
#include "exporter/status_page.h"
#include "helpers/command_runner.h"
#include "helpers/registry.h"
#include "helpers/run_activity.h"
#include "helpers/sha256.h"
#include "metrics/params.h"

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

void LogCreatingTest(const metrics::Test& test) {
  helpers::Fields fields = TestFields(test);
  fields.emplace_back("params", metrics::DefaultText(test.Params));
  Logobj().Info("Creating Test", fields);
}

// Start-up's (and --once's) way through the builder: tests are built one at a time, between
// the entries start-up logs for them, and stop at their first problem.
TestBuilder StartUpBuilder() {
  return TestBuilder(
      TestBuilder::Options{.first_problem_only = true, .creating = LogCreatingTest, .keep = {}});
}

// The check start-up made for a test, not yet initialised; nullptr after the fatal entry of the
// test's first problem, logged as start-up always has.
std::unique_ptr<metrics::Metric> StartUpCheck(BuiltTest built, const std::string& subsystem,
                                              const std::string& name_space) {
  if (built.unprepared) {
    // The check's Init logs why it could not be prepared, after the entries it logs first.
    built.check->Init(subsystem, name_space);
    return nullptr;
  }
  if (const Problem* p = built.Refusal()) {
    Logobj().Fatal(p->message, p->fields);
    return nullptr;
  }
  return std::move(built.check);
}

void Stagger() {
  std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 9)(rng)));
}

// A node's text with its tags, so that 60 and "60" (which checks decode differently) differ.
void Canonical(const YAML::Node& n, std::string& out) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      out += "s" + n.Tag() + ":" + std::to_string(n.Scalar().size()) + ":" + n.Scalar();
      break;
    case YAML::NodeType::Sequence:
      out += "[";
      for (const auto& item : n) Canonical(item, out);
      out += "]";
      break;
    case YAML::NodeType::Map:
      out += "{";
      for (const auto& kv : n) {
        Canonical(kv.first, out);
        Canonical(kv.second, out);
      }
      out += "}";
      break;
    default:
      out += "~";
  }
}

EntryDigest EntryKey(const metrics::Test& t) {
  std::string key = std::to_string(t.Name.size()) + ":" + t.Name + std::to_string(t.Type.size()) +
                    ":" + t.Type + std::to_string(t.Description.size()) + ":" + t.Description +
                    "|" + std::to_string(t.Freq) + "|" + std::to_string(t.Timeout) + "|";
  Canonical(t.Params, key);
  // Every test keeps it until the next reload; the text can run to kilobytes, its digest cannot.
  return helpers::Sha256(key);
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

bool LoadConfig(const std::string& path, YamlConfig* config, std::string* error) {
  YAML::Node root;
  std::string err;
  if (!ReadConfigFile(path, &root, &err)) {
    *error = "Unable to load config file: " + err;
    return false;
  }
  if (!DecodeYamlConfig(root, config, &err)) {
    *error = "Error parsing YAML file: " + err;
    return false;
  }
  return true;
}

// The fatal entry of a configuration that could not be loaded at start-up.
void LogLoadFailure(const std::string& error) {
  Logobj().Fatal(error + (error.rfind("Unable", 0) == 0 ? " \n" : "\n"));
}

// The status table, with every error entry of either logger recorded against its test. Lives as
// long as the process.
TestTable* NewTestTable() {
  auto* table = new TestTable();
  auto hook = std::make_shared<LastErrorHook>(table);
  Logobj().AddHook(hook);
  helpers::DefaultLogger().AddHook(hook);
  return table;
}

// Scrape bodies and family texts run to megabytes and are made and freed all the time. glibc
// raises its mapping threshold each time such a block is freed, after which they come from the
// heap and leave holes there that small long-lived objects then pin; a fixed threshold keeps
// them in mappings of their own that go back whole when freed. Fixing it also freezes the trim
// threshold, which is then set to glibc's own default; and each arena keeps only a small pad of
// free memory at its top (the default, 128 KB, is held by every thread's arena). Called before
// any thread starts.
void KeepLargeBuffersOffTheHeap() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // NOLINT(concurrency-mt-unsafe)
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe)
  ::mallopt(M_TOP_PAD, 16 * 1024);          // NOLINT(concurrency-mt-unsafe)
}

// A thread's arena gives the free memory at its top back only when a large block is freed
// (malloc_trim does not reach it); after the many small frees of a YAML tree it would keep
// all of it. Freeing one such block from the thread hands it back.
void TrimThisThreadsArena() {
  constexpr size_t kLargeFree = 64 * 1024;  // glibc's threshold for trying to trim
  // volatile: the compiler may otherwise drop a block that is freed unused.
  void* volatile block = ::malloc(kLargeFree);  // NOLINT(cppcoreguidelines-no-malloc)
  ::free(block);                                // NOLINT(cppcoreguidelines-no-malloc)
}

// The configuration as start-up reads it, on a thread of its own that stays until the checks
// are built. Reading a large file makes many allocations that live only until then (the YAML
// trees); made on that thread they come from its own malloc arena, which no other thread is
// handed while it lives, instead of lying among the checks' long-lived objects in the main
// heap where their pages could not be handed back. Release() frees them and trims.
class StartupConfig {
 public:
  ~StartupConfig() { Release(); }

  bool Load(const std::string& path, std::string* error) {
    loader_ = std::thread([this, path, error] {
      const bool ok = LoadConfig(path, &config_, error);
      std::unique_lock<std::mutex> lock(mu_);
      ok_ = ok;
      loaded_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      config_ = {};  // everything it allocated goes back to its own arena
      TrimThisThreadsArena();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return loaded_; });
    return ok_;
  }

  YamlConfig& config() { return config_; }

  void Release() {
    if (!loader_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    loader_.join();
    ::malloc_trim(0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool loaded_ = false;
  bool ok_ = false;
  bool released_ = false;
  YamlConfig config_;
  std::thread loader_;
};

// How long SIGTERM or SIGINT waits for the listener to close before the process ends anyway.
constexpr unsigned kShutdownGraceSeconds = 5;

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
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

Scheduler::RunFn MakeRun(std::shared_ptr<metrics::Metric> check, const metrics::Test& test,
                         std::shared_ptr<TestRecord> record) {
  // Held for every test: the record already keeps the name and type the log entries need.
  return [check = std::move(check), record = std::move(record),
          timeout = test.Timeout](TickTime tick) {
    const auto started = std::chrono::system_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    bool expired = false;
    const RunningTestScope running(record.get());
    if (timeout > 0) {
      const helpers::ScopedCommandDeadline deadline(
          SaturatingAdd(t0, std::chrono::seconds(timeout)));
      RunGuarded(*check, record->Name(), record->Type(), tick);
      expired = deadline.Expired();
    } else {
      RunGuarded(*check, record->Name(), record->Type(), tick);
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
  plan.run = MakeRun(r.check, test, r.record);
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
  return true;
}

bool RunningTests::Reload(std::string* error) {
  std::lock_guard<std::mutex> lock(reload_mu_);
  const auto fail = [&](const std::string& err) {
    Logobj().Error("Unable to reload config file", {{"config", options_.config}, {"err", err}});
    self_->ReloadResult(false, std::chrono::system_clock::now());
    if (error != nullptr) *error = err;
    return false;
  };
  YamlConfig config;
  std::string err;
  if (!LoadConfig(options_.config, &config, &err)) return fail(err);
  if (config.Subsystem != subsystem_) return fail(SubsystemChange(subsystem_, config));

  std::map<std::string, size_t> old_index;
  for (size_t i = 0; i < running_.size(); ++i) old_index[running_[i].record->Name()] = i;

  // The whole file is built before anything changes: new and changed tests get their checks
  // and clients, not yet started; unchanged ones keep theirs. Any problem start-up would find
  // fatal refuses the file; params that did not decode are logged and the test runs, as there.
  TestBuilder builder(TestBuilder::Options{
      .first_problem_only = false, .creating = {}, .keep = [&](const metrics::Test& test) {
        const auto old = old_index.find(test.Name);
        return old != old_index.end() && running_[old->second].key == EntryKey(test);
      }});
  std::vector<std::string> problems;
  std::vector<std::unique_ptr<metrics::Metric>> built(config.Tests.size());
  for (size_t i = 0; i < config.Tests.size(); ++i) {
    BuiltTest b = builder.Build(config.Tests[i]);
    for (const Problem& p : b.problems) {
      if (p.level <= helpers::Level::kFatal) problems.push_back(ProblemText(p));
    }
    built[i] = std::move(b.check);
  }
  if (!problems.empty()) {
    std::string joined;
    for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return fail(joined);
  }

  // Apply: stop removed tests, replace changed ones, start new ones, keep the rest.
  std::set<std::string> kept_names;
  for (const metrics::Test& test : config.Tests) kept_names.insert(test.Name);
  size_t removed = 0;
  size_t changed = 0;
  size_t added = 0;
  for (Running& r : running_) {
    const std::string& name = r.record->Name();
    if (kept_names.count(name) != 0) continue;
    r.record->Detach();
    DeleteSeries(*r.check, name);
    scheduler_->Remove(r.id, [check = r.check, name] { DeleteSeries(*check, name); });
    ++removed;
  }
  std::vector<Running> next;
  next.reserve(config.Tests.size());
  for (size_t i = 0; i < config.Tests.size(); ++i) {
    const metrics::Test& test = config.Tests[i];
    const auto old = old_index.find(test.Name);
    if (!built[i]) {  // unchanged
      next.push_back(std::move(running_[old->second]));
      continue;
    }
    LogCreatingTest(test);
    if (old == old_index.end()) {
      Running r = NewRunning(test, std::move(built[i]));
      Stagger();
      r.id = scheduler_->Add(Plan(r, test));
      next.push_back(std::move(r));
      ++added;
      continue;
    }
    Running& prev = running_[old->second];
    prev.record->Detach();
    const std::string& prev_name = prev.record->Name();
    DeleteSeries(*prev.check, prev_name);
    Running r = NewRunning(test, std::move(built[i]));
    r.id = prev.id;
    Stagger();
    // The new check's runs wait until the old one's last run has returned and its series are
    // gone, so the two never write the same series.
    scheduler_->Replace(r.id, Plan(r, test),
                        [check = prev.check, name = prev_name] { DeleteSeries(*check, name); });
    next.push_back(std::move(r));
    ++changed;
  }
  running_ = std::move(next);
  PublishTable();
  self_->ReloadResult(true, std::chrono::system_clock::now());
  Logobj().Info("Config reloaded", {{"config", options_.config},
                                    {"added", added},
                                    {"changed", changed},
                                    {"removed", removed},
                                    {"unchanged", running_.size() - added - changed}});
  return true;
}

int Run(const Options& options) {
  // SIGTERM, SIGINT and SIGHUP are taken by this thread alone (sigwait below); threads started
  // from here on inherit the mask, and commands are spawned with an empty one.
  const sigset_t control = ControlSignals();
  ::pthread_sigmask(SIG_BLOCK, &control, nullptr);

  helpers::InitializeLog(options.debug ? 5 : 4);
  Logobj().Info("Starting with options", {{"debug", options.debug}, {"config", options.config}});
  KeepLargeBuffersOffTheHeap();

  StartupConfig startup;
  std::string error;
  if (!startup.Load(options.config, &error)) {
    LogLoadFailure(error);
    return 1;
  }
  const YamlConfig& config = startup.config();

  WebConfig web;
  if (!LoadWebConfig(options.web_config_file, &web, &error)) {
    Logobj().Fatal("Unable to load web config file: " + error);
    return 1;
  }
  RaiseOpenFileLimit();

  helpers::RegisterProcessCollector(helpers::Registry::Default());
  RegisterHandlerMetrics();
  helpers::RegisterLogEntriesDropped(config.Subsystem, options.name_space);

  // Everything below lives as long as the process (never destroyed): check tasks may still be
  // running when it ends.
  auto* self = new SelfMetrics(config.Subsystem, options.name_space);
  self->ReloadResult(true, std::chrono::system_clock::now());
  auto* table = NewTestTable();
  auto* scheduler = new Scheduler();
  auto* tests = new RunningTests(options, config.Subsystem, scheduler, self, table);
  if (!tests->Start(config.Tests)) return 1;
  startup.Release();

  ServerHooks hooks;
  SelfMetrics::RegisterPool(options.name_space, [scheduler] { return scheduler->WorkerThreads(); });
  hooks.status_page = [table, scheduler] {
    const PoolStatus pool{scheduler->WorkerThreads(), helpers::CommandsRunning(),
                          helpers::Slots().Limit()};
    return RenderStatusPage(table->Statuses(), std::chrono::system_clock::now(), pool);
  };
  hooks.reload = [tests](std::string* err) { return tests->Reload(err); };
  auto* server = new MetricsServer();
  const std::string err = server->Start(options.listen_address, web, std::move(hooks));
  if (!err.empty()) {
    // A failure: status 1, so that a service manager restarting on failure tries again.
    Logobj().Error(err);
    return 1;
  }
  for (;;) {
    int sig = 0;
    if (::sigwait(&control, &sig) != 0) continue;
    if (sig == SIGHUP) {
      tests->Reload(nullptr);
      continue;
    }
    // Nothing here logs: a syslog socket that no longer takes entries would hold the exit. If
    // a step still hangs (a request mid-reload blocked on such a socket), the alarm ends it.
    struct sigaction last_resort {};
    last_resort.sa_handler = [](int) {
      helpers::TerminateRunningCommands();
      ::_exit(0);
    };
    ::sigaction(SIGALRM, &last_resort, nullptr);
    ::alarm(kShutdownGraceSeconds);
    scheduler->Stop();  // no run starts from here on
    server->Stop();     // the listener closes before any command is stopped
    helpers::TerminateRunningCommands();
    return 0;
  }
}

int CheckConfig(const Options& options) {
  // Nothing reaches syslog or standard error from here: problems are printed instead.
  for (helpers::Logger* logger : {&Logobj(), &helpers::DefaultLogger()}) {
    logger->SetOutput(helpers::Logger::Output::kDiscard);
  }
  std::vector<Problem> problems;
  YamlConfig config;
  YAML::Node root;
  std::string error;
  if (!ReadConfigFile(options.config, &root, &error)) {
    problems.push_back(
        MakeProblem(helpers::Level::kFatal, "Unable to load config file: " + error + " \n"));
  } else if (!DecodeYamlConfig(root, &config, &error)) {
    // Tests that decoded are still checked below.
    problems.push_back(
        MakeProblem(helpers::Level::kFatal, "Error parsing YAML file: " + error + "\n"));
  }
  // Every problem of every test, params that did not decode included.
  TestBuilder builder(TestBuilder::Options{});
  for (const metrics::Test& test : config.Tests) {
    BuiltTest built = builder.Build(test);
    for (Problem& p : built.problems) problems.push_back(std::move(p));
  }
  if (problems.empty()) {
    std::cout << "configuration OK: " << config.Tests.size() << " tests\n" << std::flush;
    return 0;
  }
  for (const Problem& p : problems) std::cerr << helpers::FormatEntry(p, false);
  std::cerr << "configuration invalid: " << problems.size() << " problem"
            << (problems.size() == 1 ? "" : "s") << " in " << options.config << "\n"
            << std::flush;
  return 1;
}

void RunOnce(const Options& options) {
  // Interrupted by hand: stop the command that is running with the process.
  struct sigaction stop {};
  stop.sa_handler = [](int) {
    helpers::TerminateRunningCommands();
    ::_exit(0);
  };
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  helpers::InitializeLog(options.debug ? 5 : 4);
  Logobj().Info("Starting with options", {{"debug", options.debug}, {"config", options.config}});
  YamlConfig config;
  std::string error;
  if (!LoadConfig(options.config, &config, &error)) {
    LogLoadFailure(error);
    return;
  }
  helpers::RegisterProcessCollector(helpers::Registry::Default());
  auto* self = new SelfMetrics(config.Subsystem, options.name_space);
  self->ReloadResult(true, std::chrono::system_clock::now());
  auto* table = NewTestTable();

  // Every test is built as at start-up before the first one runs.
  std::vector<Scheduler::RunFn> runs;
  std::vector<std::shared_ptr<TestRecord>> records;
  TestBuilder builder = StartUpBuilder();
  for (const metrics::Test& test : config.Tests) {
    std::shared_ptr<metrics::Metric> check =
        StartUpCheck(builder.Build(test), config.Subsystem, options.name_space);
    if (!check) return;
    check->Init(config.Subsystem, options.name_space);
    records.push_back(std::make_shared<TestRecord>(self, test));
    runs.push_back(MakeRun(check, test, records.back()));
  }
  table->Set(records);
  for (const auto& run : runs) run(std::chrono::system_clock::now());
  std::cout << RenderScrape(false) << std::flush;
}

}  // namespace exporter
