/*
 * Checks how the process_check check maps the result of a single pgrep call to its gauge and log
 * entries. A scripted runner supplies the exit status, so no real process is looked for. The
 * series is looked up by its full name and labels without the check object, so every case uses its
 * own name to keep values apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::NotStarted;
using testing_support::Output;
using testing_support::SeriesValue;
using testing_support::StartedCheck;

TEST(ProcessCheck, PublishesWhetherPgrepFoundTheProcess) {
  struct Case {
    std::string name;
    helpers::CommandResult pgrep;
    // Unset means that no series may exist for the labels, as opposed to a published 0.
    std::optional<double> up;
    std::vector<std::string> errors;
  };
  // Exit status 1 means no match and gives 0, and a pgrep that cannot be started is treated the
  // same way. Any match gives 1, however many ids are printed. Status 2 says nothing about the
  // process, so nothing is published.
  const std::vector<Case> cases = {
      {"match", Output("812\n4242\n"), 1, {}},
      {"no-match", ExitStatus(1), 0, {"process_check"}},
      {"pgrep-missing", NotStarted(), 0, {"process_check"}},
      {"pgrep-broken", ExitStatus(2), std::nullopt, {"Unable to execute pgrep command"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.On({"pgrep", "nginx"}, c.pgrep);
    LogCapture logs;
    auto check = StartedCheck(
        MakeTest(c.name, "process_check", "{PROCESSNAME: nginx, component: web}"), "recorders");
    check->Run({});
    EXPECT_EQ(SeriesValue("korrin_exporter_process_up", {c.name, "process_check", "web", "nginx"}),
              c.up);
    EXPECT_EQ(logs.Messages(Level::kError), c.errors);
    // One direct call with the name as its own argument, not through a shell.
    EXPECT_EQ(runner.Calls(), (std::vector<std::vector<std::string>>{{"pgrep", "nginx"}}));
  }
}

TEST(ProcessCheck, EntriesCarryTheDocumentedFields) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.On({"pgrep", "ghost"}, ExitStatus(1));
  runner.On({"pgrep", "bad"}, ExitStatus(3));
  LogCapture logs;
  // The check is a temporary that is gone after this statement; the capture outlives it and holds
  // the entries of both runs. The key is written processName here and PROCESSNAME above, and both
  // are accepted.
  StartedCheck(MakeTest("ghost-up", "process_check", "{processName: ghost}"), "recorders")->Run({});
  StartedCheck(MakeTest("bad-up", "process_check", "{processName: bad}"), "recorders")->Run({});
  const std::vector<std::string> lines = logs.Lines();
  // Whole lines are compared, so field order and quoting count too: level and msg lead, and the
  // other fields follow in alphabetical order. The error entry names the process, while the debug
  // entry carries the type instead.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "level=error msg=process_check name=ghost-up process_up=0 processname=ghost\n"),
      lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "level=debug msg=process_check name=ghost-up process_up=0 type=process_check\n"),
      lines.end());
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          "level=error msg=\"Unable to execute pgrep command\" err=\"exit status 3\" exitCode=3 "
          "name=bad-up type=process_check\n"),
      lines.end());
}

}  // namespace
