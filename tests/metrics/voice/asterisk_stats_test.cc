/*
 * Checks the path from a pillar flag to shell queries, from their reports to three gauges, and to
 * one summary log entry. A fake runner answers the scripted shell lines, so no salt-call, docker
 * or asterisk console is needed. Each run asks the pillar first, since the flag decides whether
 * the console is reached through docker or on the host. The uptime conversion is also tested
 * alone, as its arithmetic has the most edge cases.
 */
#include "metrics/voice/asterisk_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "metrics/pillar_script.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::ElementsAreArray;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::PillarLine;
using testing_support::ScriptPillar;

// The runner is scripted by the full text of a shell line, so these strings must equal what the
// check builds, down to quotes and spaces.
constexpr char kFlagAttr[] = "recorder_attributes:enable_container";
constexpr char kHostCalls[] = "rasterisk -x 'core show calls'";
constexpr char kHostUptime[] = "rasterisk -x 'core show uptime'";
constexpr char kDockerCalls[] =
    "docker exec -i container_asterisk_1 rasterisk -x 'core show calls'";
constexpr char kDockerUptime[] =
    "docker exec -i container_asterisk_1 rasterisk -x 'core show uptime'";

constexpr char kCallsReport[] = "3 active calls\n987 calls processed\n";
// The uptime is 604800 + 172800 + 10800 + 240 + 5 = 788645 seconds. The reload line also holds a
// duration and must not be mixed up with it.
constexpr char kUptimeReport[] =
    "System uptime: 1 week, 2 days, 3 hours, 4 minutes, 5 seconds\n"
    "Last reload: 2 hours, 10 minutes, 1 second\n";

TEST(AsteriskUptime, ConvertsUnitCountsToSeconds) {
  struct Case {
    std::string text;
    int64_t seconds;
    size_t conversion_errors;
  };
  // Weeks, days, hours, minutes and seconds are counted; a year adds nothing, so "1 year, 2 days,
  // 10 minutes" is 172800 + 600 = 173400. In the wrap-around cases the largest int64 acts like -1
  // when multiplied by an even number: times 604800 it gives -604800, and times 60 it gives -60,
  // which added to the largest value ends in 747.
  const std::vector<Case> cases = {
      {"1 week, 2 days, 3 hours, 4 minutes, 5 seconds", 788645, 0},
      {"1 year, 2 days, 10 minutes", 173400, 0},
      {"5 seconds", 5, 0},
      {"1 day", 86400, 0},
      {"", 0, 0},
      {"2 hours, 3 hours", 3 * 3600, 0},  // a repeated unit keeps its last count
      {"some minutes", 0, 1},             // not a number: GetInt complains, 0
      {"minutes", 0, 1},                  // no number before the unit at all
      // Counts as large as int64 holds: the sum wraps around like 64-bit integers.
      {"9223372036854775807 weeks", -604800, 0},
      {"9223372036854775807 minutes, 9223372036854775807 seconds", 9223372036854775747, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    EXPECT_EQ(metrics::getSeconds(c.text), c.seconds);
    // A count that is not a number gives 0 and one error entry, while empty text gives 0 silently.
    EXPECT_EQ(logs.Messages(Level::kError).size(), c.conversion_errors);
  }
}

TEST(AsteriskUptime, DecodesEachUnit) {
  const metrics::TimeAttributes t =
      metrics::decodeTimeAttributes("1 week, 2 days, 3 hours, 4 minutes, 5 seconds");
  EXPECT_EQ(t.weeks, 1);
  EXPECT_EQ(t.days, 2);
  EXPECT_EQ(t.hours, 3);
  EXPECT_EQ(t.minutes, 4);
  EXPECT_EQ(t.seconds, 5);
}

TEST(AsteriskStats, ChoosesQueriesByContainerFlagAndReadsReports) {
  // One flag value with the two shell lines it should lead to and their answers. The gauges are
  // optional so that they compare directly with GaugeValue; an expected 0 demands a published
  // series, not a missing one.
  struct Case {
    std::string name;
    std::string flag;
    std::string calls_line;  // the line scripted with calls_out
    helpers::CommandResult calls_out;
    std::string uptime_line;
    helpers::CommandResult uptime_out;
    std::vector<std::string> lines;  // every shell line run after the pillar query
    std::optional<double> active, processed, uptime;
  };
  // "True" selects the docker lines, and "False" or an empty flag the host lines. With "yes" both
  // lines are empty and are still run, which is why two empty strings are expected. Where a
  // command fails or its report cannot be read, the gauge is set to 0, so 0 calls can mean either
  // an idle or an unreachable console.
  const std::vector<Case> cases = {
      {"container",
       "True",
       kDockerCalls,
       Output(kCallsReport),
       kDockerUptime,
       Output(kUptimeReport),
       {kDockerCalls, kDockerUptime},
       3,
       987,
       788645},
      {"host",
       "False",
       kHostCalls,
       Output(kCallsReport),
       kHostUptime,
       Output("System uptime: 1 year, 2 days, 10 minutes\n"),
       {kHostCalls, kHostUptime},
       3,
       987,
       173400},
      {"flag-empty",
       "",
       kHostCalls,
       Output(kCallsReport),
       kHostUptime,
       Output(kUptimeReport),
       {kHostCalls, kHostUptime},
       3,
       987,
       788645},
      // docker exec for a container that is not running prints nothing of use.
      {"container-stopped",
       "True",
       kDockerCalls,
       ExitStatus(1),
       kDockerUptime,
       ExitStatus(1),
       {kDockerCalls, kDockerUptime},
       0,
       0,
       0},
      // An unexpected flag leaves both query lines empty.
      {"flag-yes", "yes", "", Output(""), "", Output(""), {"", ""}, 0, 0, 0},
      {"console-broken",
       "False",
       kHostCalls,
       ExitStatus(2),
       kHostUptime,
       ExitStatus(2),
       {kHostCalls, kHostUptime},
       0,
       0,
       0},
      {"not-numbers",
       "False",
       kHostCalls,
       Output("three active calls\n"),
       kHostUptime,
       Output("no uptime here\n"),
       {kHostCalls, kHostUptime},
       0,
       0,
       0},
      // A label line without a colon gives no uptime and the run goes on.
      {"uptime-without-colon",
       "False",
       kHostCalls,
       Output(kCallsReport),
       kHostUptime,
       Output("System uptime 5 seconds\n"),
       {kHostCalls, kHostUptime},
       3,
       987,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each case, because the list of lines it has run is compared as a whole
    // below.
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptPillar(runner, kFlagAttr, c.flag);
    runner.OnShell(c.calls_line, c.calls_out);
    runner.OnShell(c.uptime_line, c.uptime_out);
    LogCapture logs;
    auto check = metrics::NewAsteriskStats(MakeTest(c.name, "asterisk_stats", "{component: rec}"));
    // Init comes first with the subsystem and the name prefix; Run then has gauges to set.
    check->Init("recorders", "korrin_exporter");
    check->Run({});
    // The full list in order: pillar, calls, uptime. An additional or repeated command fails the
    // test as well as a missing one.
    std::vector<std::string> expected = {PillarLine(kFlagAttr)};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_THAT(runner.ShellLines(), ElementsAreArray(expected));
    // The component parameter is the third label value, here "rec".
    const std::vector<std::string> labels = {c.name, "asterisk_stats", "rec"};
    EXPECT_EQ(GaugeValue(*check, "activecalls_count", labels), c.active);
    EXPECT_EQ(GaugeValue(*check, "totalcalls_processed", labels), c.processed);
    EXPECT_EQ(GaugeValue(*check, "asterisk_uptime", labels), c.uptime);
    // The summary entry is written once per run, also when the queries failed.
    EXPECT_EQ(logs.Count("asterisk_stats"), 1u);
  }
}

TEST(AsteriskStats, LogsTheReportTextsItRead) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  ScriptPillar(runner, kFlagAttr, "False");
  runner.OnShell(kHostCalls, Output(kCallsReport));
  runner.OnShell(kHostUptime, Output(kUptimeReport));
  LogCapture logs;
  auto check = metrics::NewAsteriskStats(MakeTest("fields", "asterisk_stats", ""));
  check->Init("recorders", "korrin_exporter");
  check->Run({});
  // The choice of query is logged on its own, with the flag as the pillar gave it, so that the log
  // tells which console was asked.
  const auto flag_entry = logs.Find(
      "asterisk_stats: container_enabled is false or null so check asterisk service running "
      "inside instance");
  ASSERT_TRUE(flag_entry.has_value());
  EXPECT_EQ(flag_entry->fields.at("container_enabled"), "False");
  const auto entry = logs.Find("asterisk_stats");
  ASSERT_TRUE(entry.has_value());
  // The uptime appears twice, as the text after the label and as the seconds made from it, so a
  // wrong conversion can be seen in the log. The reload time is given as text only. The map is
  // compared whole, so a new field must be added here.
  EXPECT_EQ(entry->fields, (std::map<std::string, std::string>{
                               {"name", "fields"},
                               {"type", "asterisk_stats"},
                               {"activecalls", "3"},
                               {"totalprocessedcalls", "987"},
                               {"asterisk_uptime", "1 week, 2 days, 3 hours, 4 minutes, 5 seconds"},
                               {"asterisk_uptime_int", "788645"},
                               {"reloadtime", "2 hours, 10 minutes, 1 second"}}));
}

TEST(AsteriskStats, FailedPillarQueryLeavesGaugesAlone) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  // PillarAnswer turns this word into exit status 2, so the check sees a failed command and not a
  // flag with that text.
  ScriptPillar(runner, kFlagAttr, "error");
  LogCapture logs;
  auto check = metrics::NewAsteriskStats(MakeTest("pillar-error", "asterisk_stats", ""));
  check->Init("recorders", "korrin_exporter");
  check->Run({});
  // Only the pillar query ran: without a known flag the check stops before asking either console.
  EXPECT_THAT(runner.ShellLines(), ElementsAreArray({PillarLine(kFlagAttr)}));
  // No series is set, in contrast to a failed console query, which gives 0. This metric name is
  // not used by the other tests, so an old value cannot be found here.
  EXPECT_EQ(GaugeValue(*check, "asterisk_uptime", {"pillar-error", "asterisk_stats", ""}),
            std::nullopt);
  const auto entry = logs.Find(
      "asterisk_stats: invalid value for container_enabled so not exporting asterisk stats "
      "related metrics");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->level, Level::kError);
  // This "error" comes from the check's own handling of the failed query, since the scripted
  // answer was only an exit status.
  EXPECT_EQ(entry->fields.at("container_enabled"), "error");
}

}  // namespace
