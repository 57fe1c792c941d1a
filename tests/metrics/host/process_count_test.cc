/*
 * Checks how the process_count check combines pgrep with one cat of /proc/<pid>/cmdline per id and
 * publishes how many command lines qualify. Command results are scripted, so the tests can mix
 * matches, vanished processes and failures. Exit status 1 is an ordinary outcome for both
 * commands, while status 2 ends the run without publishing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "support/fakes.h"

namespace {

using helpers::CommandResult;
using helpers::Level;
using testing::ElementsAreArray;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::NotStarted;
using testing_support::Output;
using testing_support::SeriesValue;
using testing_support::StartedCheck;

// Only processes whose command line carries "-D" count; a failing pgrep or cat leaves the gauge
// as it was.
TEST(ProcessCount, CountsMatchesStartedWithDashD) {
  struct Case {
    std::string name{};
    CommandResult pgrep{};
    std::vector<std::pair<std::string, CommandResult>> cmdlines{};  // pid, what cat printed
    // Unset when the run must publish nothing.
    std::optional<double> count{};
    std::vector<std::string> errors{};
  };
  // Arguments in cmdline are separated by NUL bytes, so the strings are built with explicit
  // lengths; otherwise they would end at the first NUL. The text is searched as a whole: "redis-D"
  // counts although -D is no separate argument, which with pid 10 makes 2. A process that vanished
  // before cat ran (status 1) is skipped and the rest still count.
  const std::vector<Case> cases = {
      {"two-of-three",
       Output("10\n11\n12\n"),
       {{"10", Output(std::string("redis\0-D\0x", 10))},
        {"11", Output(std::string("redis\0--port", 12))},
        {"12", Output("redis-D")}},
       2,
       {}},
      {"no-match", ExitStatus(1), {}, 0, {}},
      {"pgrep-missing", NotStarted(), {}, 0, {}},
      {"vanished-meanwhile",
       Output("7\n8\n"),
       {{"7", ExitStatus(1)}, {"8", Output(std::string("redis\0-D", 8))}},
       1,
       {}},
      {"pgrep-fails", ExitStatus(2), {}, std::nullopt, {"Unable to execute `pgrep` command"}},
      {"cat-fails",
       Output("7\n8\n"),
       {{"7", ExitStatus(2)}},
       std::nullopt,
       {"Unable to execute `cat /proc/<pid>/cmdline` command"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.On({"pgrep", "redis"}, c.pgrep);
    // In the cat-fails case pid 8 has no scripted result, because the run is expected to stop at
    // the failure for pid 7.
    for (const auto& [pid, cat] : c.cmdlines) runner.On({"cat", "/proc/" + pid + "/cmdline"}, cat);
    LogCapture logs;
    StartedCheck(MakeTest(c.name, "process_count", "{process: redis, component: cache}"),
                 "recorders")
        ->Run({});
    EXPECT_EQ(
        SeriesValue("korrin_exporter_process_count", {c.name, "process_count", "cache", "redis"}),
        c.count);
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(c.errors));
    const auto debug = logs.Find("process_count");
    // The debug entry appears only together with a published count.
    EXPECT_EQ(debug.has_value(), c.count.has_value());
    if (debug && c.count) {
      // The gauge is a double, but the entry shows it as a plain integer, "2" and not "2.000000".
      EXPECT_EQ(debug->fields.at("count"), std::to_string(static_cast<int>(*c.count)));
    }
  }
}

// Status 3 shows that the real exit status is passed on to the entry, both as text and as a
// number.
TEST(ProcessCount, FailureEntriesCarryTheExitStatus) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.On({"pgrep", "x"}, ExitStatus(3));
  LogCapture logs;
  StartedCheck(MakeTest("pgrep-3", "process_count", "{process: x}"), "recorders")->Run({});
  const auto entry = logs.Find("Unable to execute `pgrep` command");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fields.at("err"), "exit status 3");
  EXPECT_EQ(entry->fields.at("exitCode"), "3");
  EXPECT_EQ(entry->fields.at("type"), "process_count");
}

}  // namespace
