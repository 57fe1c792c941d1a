/*
 * Drives the error check against scripted command answers and checks the shell lines it runs, the
 * gauge value it leaves and the log entries it writes. A test scripts the answers first, then
 * builds and initialises a check through Make, calls Run and reads the series back by its label
 * values. Stamps in the answers are given as an age before now, because the window is measured
 * from the clock. Searches run on this host or through salt on the master, and the two paths treat
 * the answer's first line differently. The last test covers the two text helpers directly.
 */
#include "metrics/logs/error_check.h"

#include <gtest/gtest.h>

#include "log_fixtures.h"
#include "support/fakes.h"

namespace {

using logs_testing::Rfc3339Ago;
using std::chrono::seconds;
using testing_support::FakeCommandRunner;
using testing_support::LogCapture;
using testing_support::Output;

// The namespace passed to Init joined to the metric name errors_count. The subsystem "logs" is not
// part of it.
constexpr char kGauge[] = "korrin_exporter_errors_count";
// Its answer is a dictionary text whose 'local' value is the network prefix. The check appends the
// host part to it, so '10.0.1' leads to 10.0.1.141.
constexpr char kPillar[] = "salt-call --out raw -l quiet pillar.get network";
// The role is the first word of the last line, since salt prints the minion name before the file's
// content.
constexpr char kRole141[] =
    "salt -S '10.0.1.141' cmd.run 'cat /opt/korrin/run/keepalived.status' | tail -n 1 | awk "
    "'{print ($1)}'";

// Init registers the gauge, so it has to come before Run. The name becomes a label value, and a
// test that reuses one would read the series an earlier test left behind.
std::unique_ptr<metrics::Metric> Make(const std::string& name, const std::string& params) {
  auto check = metrics::NewErrorCheck(testing_support::MakeTest(name, "error_check", params));
  check->Init("logs", "korrin_exporter");
  return check;
}

// With MASTER as the answer for .141, the search that follows is sent to that address.
void ScriptMaster(FakeCommandRunner& runner) {
  runner.OnShell(kPillar, Output("{'local': '10.0.1'}"));
  runner.OnShell(kRole141, Output("MASTER\n"));
}

TEST(ErrorCheckTest, LocalSearchCountsLinesInTheWindow) {
  // The runner is not handed to the check: constructing it is enough to take over the commands, so
  // it has to be alive when Run is called. The same holds for LogCapture and the log entries.
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell("grep -w ERROR /var/log/app*.log",
                 Output(Rfc3339Ago(seconds(290)) + " ERROR a\n" + Rfc3339Ago(seconds(2)) +
                        " ERROR b\n" + Rfc3339Ago(seconds(301)) + " ERROR c\n"));
  LogCapture logs;
  // The component is web, so the search stays on this host although searchNode names opensips. The
  // file pattern is left unquoted for the shell to expand. With a window of 300 seconds, the ages
  // 290 and 2 count and 301 does not, which gives 2 of 3.
  auto check = Make("err-local",
                    "{logName: /var/log/app*.log, grepText: ERROR, duration: 5m, "
                    "timeFormat: RFC3339, searchNode: opensips, component: web}");
  check->Run(std::chrono::system_clock::now());
  EXPECT_EQ(runner.ShellLines(), std::vector<std::string>{"grep -w ERROR /var/log/app*.log"});
  EXPECT_EQ(
      testing_support::SeriesValue(kGauge, {"err-local", "error_check", "ERROR", "5m", "web"}), 2);
  const auto stats = logs.Find("errors_count stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->fields.at("lines_parsed"), "3");
  EXPECT_EQ(stats->fields.at("lines_counted"), "2");
  EXPECT_EQ(stats->fields.at("tovrelslist"), "");
  EXPECT_EQ(logs.Count("errors_count stats 6xx count is non-zero"), 0u);
}

// On the master the text 6xx is replaced by a pattern for s=600 to s=699 followed by D. The first
// line of the answer, the minion name, is dropped before parsing, and the counted lines are also
// tallied by their IP attribute.
TEST(ErrorCheckTest, SixXxOnTheMasterCountsPerDestination) {
  struct Case {
    std::string what;
    std::string answer;
    double want;
    std::string tovrels;  // "" when no warning is expected
    // Lines left after the minion name is dropped, whether or not they fall inside the window.
    size_t parsed;
  };
  // At 400 seconds it is older than the 300 second window, so it adds to the parsed lines but not
  // to the count.
  const std::string old = "  " + Rfc3339Ago(seconds(400)) + " s=603 D IP=10.0.1.9\n";
  const std::vector<Case> cases = {
      {"four in the window",
       "opensips-lb-1:\n" + ("  " + Rfc3339Ago(seconds(10)) + " s=603 D IP=10.0.1.7 to=x\n") +
           ("  " + Rfc3339Ago(seconds(20)) + " s=600 D IP=10.0.1.7=a\n") +
           ("  " + Rfc3339Ago(seconds(290)) + " s=604 D x IP=10.0.1.7\n") +
           ("  " + Rfc3339Ago(seconds(30)) + " s=606 D no address\n") + old,
       4, "10.0.1.7:3;", 5},
      {"none in the window", "opensips-lb-1:\n" + old, 0, "", 1},
      {"only the minion name", "opensips-lb-1:\n", 0, "", 0},
  };
  // A fresh name for each case keeps the 4 of the first case from showing up in the cases that
  // expect 0.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptMaster(runner);
    const std::string search =
        "salt -S '10.0.1.141' cmd.run 'grep -w \"s=6[0-9][0-9] D\" /var/log/opensips.log'";
    runner.OnShell(search, Output(c.answer));
    const std::string name = "err-6xx-" + std::to_string(n++);
    LogCapture logs;
    auto check = Make(name,
                      "{logName: /var/log/opensips.log, grepText: 6xx, duration: 5m, "
                      "timeFormat: RFC3339, searchNode: opensips, component: salt-master}");
    check->Run(std::chrono::system_clock::now());
    // The order matters: the prefix is needed to ask for the role, and the role decides where the
    // search goes.
    EXPECT_EQ(runner.ShellLines(), (std::vector<std::string>{kPillar, kRole141, search}));
    EXPECT_EQ(
        testing_support::SeriesValue(kGauge, {name, "error_check", "6xx", "5m", "salt-master"}),
        c.want);
    const auto warning = logs.Find("errors_count stats 6xx count is non-zero");
    EXPECT_EQ(warning.has_value(), !c.tovrels.empty());
    if (warning) {
      EXPECT_EQ(warning->level, helpers::Level::kWarning);
      EXPECT_EQ(warning->fields.at("tovrelslist"), c.tovrels);
      EXPECT_EQ(warning->fields.at("lines_counted"), "4");
    }
    const auto stats = logs.Find("errors_count stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->fields.at("lines_parsed"), std::to_string(c.parsed));
    EXPECT_EQ(stats->fields.at("tovrelslist"), c.tovrels);
    EXPECT_EQ(logs.Count("Unable to parse time"), 0u);  // the minion line is never parsed
  }
}

TEST(ErrorCheckTest, LocalSixXxSearchAlsoDropsTheFirstLine) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell("grep -w 6xx /var/log/opensips.log",
                 Output(Rfc3339Ago(seconds(5)) + " s=603 D IP=10.0.1.7\n" + Rfc3339Ago(seconds(6)) +
                        " s=603 D IP=10.0.1.8\n"));
  LogCapture logs;
  auto check = Make("err-6xx-local",
                    "{logName: /var/log/opensips.log, grepText: 6xx, duration: 5m, "
                    "timeFormat: RFC3339, searchNode: opensips, component: web}");
  check->Run(std::chrono::system_clock::now());
  EXPECT_EQ(runner.ShellLines(), std::vector<std::string>{"grep -w 6xx /var/log/opensips.log"});
  EXPECT_EQ(
      testing_support::SeriesValue(kGauge, {"err-6xx-local", "error_check", "6xx", "5m", "web"}),
      1);
  const auto warning = logs.Find("errors_count stats 6xx count is non-zero");
  ASSERT_TRUE(warning);
  // Comparing the whole map also pins that the warning carries no type field, unlike the stats
  // entry.
  const std::map<std::string, std::string> want = {
      {"name", "err-6xx-local"}, {"lines_counted", "1"}, {"tovrelslist", "10.0.1.8:1;"}};
  EXPECT_EQ(warning->fields, want);
  const auto stats = logs.Find("errors_count stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->level, helpers::Level::kDebug);
  EXPECT_EQ(stats->fields.at("lines_parsed"), "1");
}

// For other texts the minion name stays in the answer and is read as a stamp. That fails with a
// log entry, but the run goes on, and the indented line after it is still counted.
TEST(ErrorCheckTest, RemoteSearchOutsideSixXxParsesTheMinionLine) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  ScriptMaster(runner);
  const std::string search = "salt -S '10.0.1.141' cmd.run 'grep -w WARN /var/log/opensips.log'";
  runner.OnShell(search, Output("opensips-lb-1:\n    " + Rfc3339Ago(seconds(3)) + " WARN x\n"));
  LogCapture logs;
  auto check = Make("err-remote",
                    "{logName: /var/log/opensips.log, grepText: WARN, duration: 5m, "
                    "timeFormat: RFC3339, searchNode: opensips, component: salt-master}");
  check->Run(std::chrono::system_clock::now());
  EXPECT_EQ(runner.ShellLines().back(), search);
  EXPECT_EQ(testing_support::SeriesValue(
                kGauge, {"err-remote", "error_check", "WARN", "5m", "salt-master"}),
            1);
  const auto unparsed = logs.Find("Unable to parse time");
  ASSERT_TRUE(unparsed);
  EXPECT_EQ(unparsed->fields.at("log_time"), "opensips-lb-1:");
}

// The prefix comes from a command's answer and goes into a shell line. Without the quotes the
// semicolon would end the salt command and start a second one. BACKUP for .141 sends the search to
// .142.
TEST(ErrorCheckTest, MasterAddressIsQuotedAsOneShellWord) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell(kPillar, Output("{'local': '10.0.1;reboot'}"));
  runner.OnShell(
      "salt -S '10.0.1;reboot.141' cmd.run 'cat /opt/korrin/run/keepalived.status' | "
      "tail -n 1 | awk '{print ($1)}'",
      Output("BACKUP\n"));
  const std::string quoted = "salt -S '10.0.1;reboot.142' cmd.run 'grep -w \"s=6[0-9][0-9] D\" /l'";
  runner.OnShell(quoted, Output(""));
  auto check = Make("err-quote",
                    "{logName: /l, grepText: 6xx, duration: 5m, timeFormat: RFC3339, "
                    "searchNode: opensips, component: salt-master}");
  check->Run(std::chrono::system_clock::now());
  EXPECT_EQ(runner.ShellLines().back(), quoted);
}

// Both cases stop before the search and leave the series unset. The duration is read before any
// command runs, hence 0 commands, while an empty pillar answer is noticed after 1.
TEST(ErrorCheckTest, EarlyEndsKeepTheGauge) {
  struct Case {
    std::string what;
    std::string duration;
    std::string entry;
    size_t commands;
  };
  const std::vector<Case> cases = {
      {"bad duration", "five", "Unable to parse duration", 0},
      {"no master address", "5m", "Unable to get opensips master ip", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    if (c.commands > 0) runner.OnShell(kPillar, Output(""));
    const std::string name = "err-early-" + std::to_string(n++);
    LogCapture logs;
    auto check =
        Make(name, "{logName: /l, grepText: ERROR, duration: " + c.duration +
                       ", timeFormat: RFC3339, searchNode: opensips, component: salt-master}");
    check->Run(std::chrono::system_clock::now());
    EXPECT_EQ(runner.ShellLines().size(), c.commands);
    // This asks whether the series is absent. A series holding 0 would be present and fail here.
    EXPECT_FALSE(testing_support::SeriesValue(
        kGauge, {name, "error_check", "ERROR", c.duration, "salt-master"}));
    const auto e = logs.Find(c.entry);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fields.at("name"), name);
    EXPECT_EQ(e->fields.at("type"), "error_check");
  }
}

// Unlike the early ends above, a search that fails is logged and still writes 0. With no component
// given, the label value is empty and the search is local.
TEST(ErrorCheckTest, FailedSearchSetsZero) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell("grep -w ERROR /missing", testing_support::ExitStatus(2));
  LogCapture logs;
  auto check =
      Make("err-failed", "{logName: /missing, grepText: ERROR, duration: 5m, timeFormat: RFC3339}");
  check->Run(std::chrono::system_clock::now());
  EXPECT_EQ(testing_support::SeriesValue(kGauge, {"err-failed", "error_check", "ERROR", "5m", ""}),
            0);
  EXPECT_TRUE(logs.Find("Unable to execute command"));
}

// The key must be exactly IP in upper case, so SRCIP and ip do not match. The first IP attribute
// wins, and its value ends at a further equals sign or at a blank.
TEST(ErrorCheckTest, ParseIPattr) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-01-01T00:00:00Z s=603 D IP=10.0.1.7", "10.0.1.7"},
      {"x IP=10.0.1.7=port IP=10.0.1.8", "10.0.1.7"},
      {"x SRCIP=1.2.3.4 IP=", ""},
      {"x ip=10.0.1.7", ""},
      {"", ""},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(metrics::parseIPattr(line), want);
  }
  // Each pair ends with a semicolon, the last one included, and an empty map gives an empty text.
  // That is why tovrelslist is empty when nothing was tallied.
  EXPECT_EQ(metrics::mapToString({}), "");
  EXPECT_EQ(metrics::mapToString({{"10.0.1.7", 3}, {"10.0.1.8", 1}}), "10.0.1.7:3;10.0.1.8:1;");
}

}  // namespace
