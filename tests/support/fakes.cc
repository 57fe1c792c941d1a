/*
 * Provides the doubles and lookups that tests of checks share. The command runner answers from a
 * table keyed by the full argument list and logs each call, while the log capture hooks both
 * loggers and stores their entries for later queries. Both can be used from several threads: they
 * change their records under a lock and hand out copies. The remaining helpers build command
 * results and checks, wait for a process to end, and read a metric from the registry, from exposed
 * text or from a check itself, with an empty optional when it is not found.
 */
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "metrics/factories.h"
#include "platform/prom/registry.h"

namespace testing_support {

namespace {

// A command as a reader of a failure wants it: the line of a "/bin/sh -c" command, else the
// words joined by spaces.
std::string CommandText(const std::vector<std::string>& argv) {
  if (argv.size() == 3 && argv[0] == "/bin/sh" && argv[1] == "-c") return "/bin/sh -c " + argv[2];
  std::string text;
  for (const std::string& word : argv) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

FakeCommandRunner::FakeCommandRunner(Mode mode)
    : mode_(mode), scope_(std::make_unique<helpers::ScopedRunner>(this)) {}

FakeCommandRunner::~FakeCommandRunner() {
  // The scope goes first, so that the list is read without the lock only after this runner has
  // been withdrawn.
  scope_.reset();
  if (mode_ != kStrict) return;
  for (const auto& argv : unasked_) {
    ADD_FAILURE() << "scripted command never run: " << CommandText(argv);
  }
}

FakeCommandRunner& FakeCommandRunner::On(const std::vector<std::string>& argv,
                                         helpers::CommandResult result) {
  std::lock_guard<std::mutex> lock(mu_);
  // Scripting the same command again replaces its result and marks it as not yet run, so a strict
  // runner expects another call.
  script_[argv] = std::move(result);
  unasked_.insert(argv);
  return *this;
}

FakeCommandRunner& FakeCommandRunner::OnShell(const std::string& line,
                                              helpers::CommandResult result) {
  return On({"/bin/sh", "-c", line}, std::move(result));
}

helpers::CommandResult FakeCommandRunner::Run(const std::vector<std::string>& argv) {
  return RunWithEnvironment(argv, {});
}

// The environment is recorded but plays no part in finding the result. Both lists grow together
// under one lock, so entry i of each belongs to the same call.
helpers::CommandResult FakeCommandRunner::RunWithEnvironment(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(argv);
  environments_.push_back(environment);
  const auto it = script_.find(argv);
  if (it == script_.end()) {
    // Strict mode fails the test, yet the caller still gets a result, so the code under test goes
    // on as if the program could not be started.
    if (mode_ == kStrict) ADD_FAILURE() << "command no case scripted: " << CommandText(argv);
    return NotStarted();
  }
  unasked_.erase(argv);
  // The entry stays in the table, so a command may run many times and gets the same result each
  // time.
  return it->second;
}

std::vector<std::vector<std::string>> FakeCommandRunner::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeCommandRunner::Environments() const {
  std::lock_guard<std::mutex> lock(mu_);
  return environments_;
}

std::vector<std::string> FakeCommandRunner::ShellLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  for (const auto& c : calls_) {
    // Only the exact three-word form counts; other commands are skipped, so positions here need
    // not match those in Calls().
    if (c.size() == 3 && c[0] == "/bin/sh" && c[1] == "-c") lines.push_back(c[2]);
  }
  return lines;
}

bool WaitUntilProcessEnded(const std::string& pid) {
  auto ended = [&pid] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    // No readable stat file means the process is gone.
    if (!std::getline(stat, text)) return true;
    // The command name stands in parentheses and may itself contain some, so the last one is
    // sought. In "42 (a) b) Z 1" the state letter, Z, is two characters after it. A zombie counts
    // as ended, as it only waits for its parent to collect it.
    const size_t close = text.rfind(')');
    return close != std::string::npos && text.substr(close + 2, 1) == "Z";
  };
  // 1000 waits of 10 ms give the process about 10 s. The check after the loop decides the result.
  for (int i = 0; i < 1000 && !ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended();
}

helpers::CommandResult Output(std::string out, int status) {
  helpers::CommandResult r;
  r.output = std::move(out);
  r.exit_status = status;
  return r;
}

helpers::CommandResult ExitStatus(int status, std::string out) {
  return Output(std::move(out), status);
}

helpers::CommandResult NotStarted() {
  helpers::CommandResult r;
  r.started = false;
  return r;
}

class LogCapture::Hook final : public helpers::LogHook {
 public:
  platform::Result<void> Fire(const helpers::Entry& entry, const std::string& formatted) override {
    CapturedEntry e{entry.level, entry.message, {}, formatted};
    // Field values are kept as text, so a test compares a number with its printed form.
    for (const auto& [k, v] : entry.fields) e.fields[k] = v.Text();
    // The entry is built before the lock is taken, so threads that log at once wait only for the
    // append.
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(std::move(e));
    return {};
  }
  mutable std::mutex mu;
  std::vector<CapturedEntry> entries;
};

LogCapture::LogCapture()
    : hook_(std::make_shared<Hook>()),
      saved_level_(helpers::Logobj().GetLevel()),
      saved_default_level_(helpers::DefaultLogger().GetLevel()) {
  for (helpers::Logger* l : {&helpers::Logobj(), &helpers::DefaultLogger()}) {
    l->SetLevel(helpers::Level::kDebug);
    l->SetTimestamps(false);
    l->SetOutput(helpers::Logger::Output::kDiscard);
    // An exit function that does nothing keeps a log call that would end the process from ending
    // the test run.
    l->SetExitFunction([](int) {});
    l->AddHook(hook_);
  }
}

LogCapture::~LogCapture() {
  helpers::Logobj().RemoveHook(hook_);
  helpers::DefaultLogger().RemoveHook(hook_);
  helpers::Logobj().SetLevel(saved_level_);
  helpers::DefaultLogger().SetLevel(saved_default_level_);
}

std::vector<CapturedEntry> LogCapture::Entries() const {
  // The copy lets callers search the entries without the lock while other threads go on logging.
  std::lock_guard<std::mutex> lock(hook_->mu);
  return hook_->entries;
}

std::vector<std::string> LogCapture::Messages(helpers::Level level) const {
  std::vector<std::string> out;
  for (const auto& e : Entries()) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  for (const auto& e : Entries()) out.push_back(e.line);
  return out;
}

std::optional<CapturedEntry> LogCapture::Find(const std::string& message) const {
  for (const auto& e : Entries()) {
    // The whole message must be equal, and the earliest such entry is returned.
    if (e.message == message) return e;
  }
  return std::nullopt;
}

size_t LogCapture::Count(const std::string& message) const {
  size_t n = 0;
  for (const auto& e : Entries()) n += e.message == message ? 1 : 0;
  return n;
}

metrics::Test MakeTest(const std::string& name, const std::string& type,
                       const std::string& params_yaml, int64_t freq) {
  metrics::Test t;
  t.Name = name;
  t.Type = type;
  t.Freq = freq;
  // With no text Params keeps its default. Malformed YAML makes Load throw, which fails the test.
  if (!params_yaml.empty()) t.Params = YAML::Load(params_yaml);
  return t;
}

std::unique_ptr<metrics::Metric> StartedCheck(const metrics::Test& test,
                                              const std::string& subsystem) {
  auto check = metrics::TypedMetric(test);
  check->Init(subsystem, "korrin_exporter");
  return check;
}

std::optional<double> SeriesValue(const std::string& full_name,
                                  const std::vector<std::string>& labels) {
  // The default registry is shared by the whole process, so values set earlier by other code can
  // be seen here.
  const helpers::GaugeVec* vec = helpers::Registry::Default().Find(full_name);
  if (vec == nullptr) return std::nullopt;
  return vec->Get(labels);
}

std::optional<double> ExposedValue(const std::string& text, const std::string& series) {
  for (size_t at = 0; at < text.size();) {
    // A last line without a newline ends at the end of the text.
    const size_t end = std::min(text.find('\n', at), text.size());
    // Only the start of the line is compared, so pass the whole series with its labels. For "a
    // 1\nb{x=\"y\"} 2.5" and the series b{x="y"}, the second line starts at 4, the 8 characters of
    // the series are skipped, and stod reads " 2.5" as 2.5.
    if (text.compare(at, series.size(), series) == 0) {
      return std::stod(text.substr(at + series.size(), end - at - series.size()));
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<double> GaugeValue(const metrics::Metric& check, const std::string& key,
                                 const std::vector<std::string>& labels) {
  const auto values = check.Values();
  const auto it = values.find(key);
  // A key whose gauge is null is treated like a missing key.
  if (it == values.end() || it->second == nullptr) return std::nullopt;
  return it->second->Get(labels);
}

}  // namespace testing_support
