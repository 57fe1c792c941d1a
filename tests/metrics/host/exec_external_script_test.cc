/*
 * Tests exec_external_script, which takes its value from one of two places: the exit status of a
 * shell script, or the integer a Python script prints. The first two tests use canned results and
 * pin the exact command line, the logged messages and the gauge. The fixture then repeats the main
 * paths through a real shell, with scripts in a scratch directory and a `python` of its own placed
 * first on PATH.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace {

using helpers::CommandResult;
using helpers::Level;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::NotStarted;
using testing_support::Output;
using testing_support::StartedCheck;
using testing_support::TempDir;

// Builds the YAML parameters. The single quotes keep paths as plain strings, and the fixed
// component is the "ops" that the tests expect among the gauge's labels.
std::string Params(const std::string& dir, const std::string& script) {
  return "{scriptDir: '" + dir + "', scriptName: '" + script + "', component: ops}";
}

// A run that started but ended by signal 9, so there is no exit status from the script to publish.
CommandResult KilledBySignal() {
  CommandResult r;
  r.exited = false;
  r.signal = 9;
  return r;
}

TEST(ExecExternalScript, ShellScriptsPublishTheirExitStatus) {
  struct Case {
    std::string name{};
    CommandResult script{};
    double result{};
    std::vector<std::string> errors{};
  };
  // Exit status 1 is published as 0 with no error, just like success; 3 and 127 are published as
  // they are and logged. A script that was killed or whose shell did not start also yields 0
  // without an error.
  const std::vector<Case> cases = {
      {"ees-exit-0", ExitStatus(0, "chatter\n"), 0, {}},
      {"ees-exit-1", ExitStatus(1), 0, {}},
      {"ees-exit-3", ExitStatus(3), 3, {"Script returned error"}},
      {"ees-not-found", ExitStatus(127), 127, {"Script returned error"}},
      {"ees-killed", KilledBySignal(), 0, {}},
      {"ees-no-shell", NotStarted(), 0, {}},
  };
  // The script is started as ./check.sh from inside its own directory, so relative paths in it
  // resolve there.
  const std::string line = "cd /opt/scripts/; /bin/sh -c ./check.sh";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell(line, c.script);
    LogCapture logs;
    auto check =
        StartedCheck(MakeTest(c.name, "exec_external_script", Params("/opt/scripts/", "check.sh")));
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAre(line));
    EXPECT_EQ(
        GaugeValue(*check, "return_code", {c.name, "exec_external_script", "ops", "check.sh"}),
        c.result);
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(c.errors));
    if (!c.errors.empty()) {
      const auto error = logs.Find("Script returned error");
      EXPECT_EQ(error->fields.at("err"), "exit status " + std::to_string(c.script.exit_status));
      EXPECT_EQ(error->fields.at("exitCode"), std::to_string(c.script.exit_status));
    }
    // This depends on the published value, not the raw status, so exit status 1 does not produce
    // the entry.
    EXPECT_EQ(logs.Count("script_retcode non-zero"), c.result > 0 ? 1u : 0u);
    const auto last = logs.Find("script_retcode");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->fields.at("return_code"), helpers::LogValue(c.result).Text());
  }
}

TEST(ExecExternalScript, PythonScriptsPublishTheIntegerTheyPrint) {
  struct Case {
    std::string name{};
    std::string dir{};
    std::string script{};
    std::string line{};
    CommandResult run{};
    double result{};
  };
  // The whole output must be an integer: "5" gives 5, but "5\n" gives 0. Exit status 2 gives 0
  // even though 7 was printed. A ".py" anywhere in the name selects Python, as tool.pyc.sh shows,
  // and the directory may be given with or without its closing slash.
  const std::vector<Case> cases = {
      {"ees-py-5", "/opt/scripts/", "probe.py", "python /opt/scripts/probe.py", Output("5"), 5},
      {"ees-py-5-newline", "/opt/scripts", "probe.py", "python /opt/scripts/probe.py",
       Output("5\n"), 0},
      {"ees-py-negative", "/opt/scripts", "probe.py", "python /opt/scripts/probe.py", Output("-2"),
       -2},
      {"ees-py-text", "/opt/scripts", "probe.py", "python /opt/scripts/probe.py", Output("ok"), 0},
      {"ees-py-silent", "/opt/scripts", "probe.py", "python /opt/scripts/probe.py", Output(""), 0},
      {"ees-py-missing", "/opt/scripts", "probe.py", "python /opt/scripts/probe.py",
       ExitStatus(2, "7"), 0},
      {"ees-py-inside-name", "/opt", "tool.pyc.sh", "python /opt/tool.pyc.sh", Output("4"), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell(c.line, c.run);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "exec_external_script", Params(c.dir, c.script)));
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAre(c.line));
    EXPECT_EQ(GaugeValue(*check, "return_code", {c.name, "exec_external_script", "ops", c.script}),
              c.result);
    EXPECT_EQ(logs.Count(c.line), 1u);
    // The output is logged just when there is some and the exit status is at most 1; a higher
    // status logs the failure instead.
    const bool printed = c.run.exit_status <= 1 && !c.run.output.empty();
    EXPECT_EQ(logs.Count("Outputval=" + c.run.output), printed ? 1u : 0u);
    EXPECT_EQ(logs.Count("Unable to execute command"), c.run.exit_status > 1 ? 1u : 0u);
  }
}

// The same paths through a real shell: scripts in a scratch directory and a stand-in `python`
// (a shell that runs the ".py" file) first on PATH.
class ExecExternalScriptOnHost : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dir_.Write("exit1.sh", "#!/bin/sh\necho one\nexit 1\n", true);
    dir_.Write("exit3.sh", "#!/bin/sh\nexit 3\n", true);
    // printf leaves out the line break that echo adds, which decides whether the output reads as
    // an integer.
    dir_.Write("five.py", "printf 5\n");
    dir_.Write("five-line.py", "echo 5\n");
    // Passes its arguments on to /bin/sh, so the tests need no Python on the host.
    bin_.Write("python", "#!/bin/sh\nexec /bin/sh \"$@\"\n", true);
    const char* path = std::getenv("PATH");
    // PATH belongs to the whole process, so the old value is kept for TearDown to put back.
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin_.path() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  TempDir dir_;
  // Separate from dir_, so that the scripts under test do not land on PATH as well.
  TempDir bin_;
  std::string saved_path_;
};

TEST_F(ExecExternalScriptOnHost, RunsRealScripts) {
  struct Case {
    std::string name{};
    std::string script{};
    double result{};
    size_t errors{};
  };
  // absent.sh gives 127, the status a shell returns for a command it cannot find. five-line.py
  // gives 0 because echo ends its 5 with a line break.
  const std::vector<Case> cases = {
      {"ees-host-exit1", "exit1.sh", 0, 0},         {"ees-host-exit3", "exit3.sh", 3, 1},
      {"ees-host-absent", "absent.sh", 127, 1},     {"ees-host-five", "five.py", 5, 0},
      {"ees-host-five-line", "five-line.py", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No fake runner is set up here, so the commands really run.
    LogCapture logs;
    auto check =
        StartedCheck(MakeTest(c.name, "exec_external_script", Params(dir_.path() + "/", c.script)));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "return_code", {c.name, "exec_external_script", "ops", c.script}),
              c.result);
    EXPECT_EQ(logs.Messages(Level::kError).size(), c.errors);
  }
}

}  // namespace
