// Test doubles: a scripted command runner and a log capture.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"

namespace testing_support {

// Answers commands from a script and records every command line it was asked to run.
// Installed as the process's runner while alive.
//
// A lenient runner (the default) answers an unscripted command as one that "cannot be started".
// A strict runner fails the test instead, naming the command, and when it goes names every
// scripted answer no run asked for: a case's script is then the whole list of commands its run
// makes, each written once.
class FakeCommandRunner final : public helpers::CommandRunner {
 public:
  enum Mode { kLenient, kStrict };

  explicit FakeCommandRunner(Mode mode = kLenient);
  ~FakeCommandRunner() override;

  // Scripts the answer to argv; scripting the same command again replaces its answer (which a
  // strict runner then expects to be asked for again).
  FakeCommandRunner& On(const std::vector<std::string>& argv, helpers::CommandResult result);
  // Shorthand for a "/bin/sh -c line" command.
  FakeCommandRunner& OnShell(const std::string& line, helpers::CommandResult result);
  helpers::CommandResult Run(const std::vector<std::string>& argv) override;
  // Answers as Run does and records the extra environment too.
  helpers::CommandResult RunWithEnvironment(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& environment) override;
  std::vector<std::vector<std::string>> Calls() const;
  // The extra environment of each call, in the order of Calls() (empty for plain Run).
  std::vector<std::vector<std::string>> Environments() const;
  // The shell lines run, in order (argv[2] of "/bin/sh -c" calls).
  std::vector<std::string> ShellLines() const;

 private:
  const Mode mode_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, helpers::CommandResult> script_;
  std::set<std::vector<std::string>> unasked_;  // scripted answers no run has asked for yet
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::vector<std::string>> environments_;
  std::unique_ptr<helpers::ScopedRunner> scope_;
};

// Waits (up to about ten seconds) until the process is gone or a zombie awaiting its reaper;
// whether it ended. For children of a stopped command, which are reparented.
bool WaitUntilProcessEnded(const std::string& pid);

helpers::CommandResult Output(std::string out, int status = 0);
helpers::CommandResult ExitStatus(int status, std::string out = "");
helpers::CommandResult NotStarted();

struct CapturedEntry {
  helpers::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
  std::string line;  // the key=value line without time
};

// Records entries of Logobj (and the default logger) at every level while alive; fatal
// entries are recorded instead of ending the process.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<CapturedEntry> Entries() const;
  std::vector<std::string> Messages(helpers::Level level) const;
  std::vector<std::string> Lines() const;
  // The first entry with this message, if any.
  std::optional<CapturedEntry> Find(const std::string& message) const;
  size_t Count(const std::string& message) const;

 private:
  class Hook;
  std::shared_ptr<Hook> hook_;
  helpers::Level saved_level_;
  helpers::Level saved_default_level_;
};

// Builds a test from YAML text for params ("{processName: nginx}").
metrics::Test MakeTest(const std::string& name, const std::string& type,
                       const std::string& params_yaml, int64_t freq = 60);

// The check object for test.Type, initialised under the default namespace.
std::unique_ptr<metrics::Metric> StartedCheck(const metrics::Test& test,
                                              const std::string& subsystem = "hosts");

// The value of one series of a registered vector (full name), or nullopt when never set.
std::optional<double> SeriesValue(const std::string& full_name,
                                  const std::vector<std::string>& labels);
// The value on the line of an exposition text that starts with series ("name{labels} "), or
// nullopt when there is none.
std::optional<double> ExposedValue(const std::string& text, const std::string& series);
// The same through a check's Values() key.
std::optional<double> GaugeValue(const metrics::Metric& check, const std::string& key,
                                 const std::vector<std::string>& labels);

}  // namespace testing_support
