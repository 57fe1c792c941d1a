/*
 * Checks the count of matching log lines inside a time window, first with the real grep on
 * temporary files and then with scripted answers where the exact arguments, a failure or the
 * window's edges matter. Run starts grep with the text and the file, reads a stamp from the lines
 * it returns and sets the gauge to the number that fall inside the window. Results are read back
 * from the gauge by label values and from the captured log entries. The gauge family is shared by
 * the checks of this type, so the tests keep their series apart by name.
 */
#include "metrics/logs/grep_text.h"

#include <gtest/gtest.h>

#include "log_fixtures.h"
#include "support/fakes.h"

namespace {

using logs_testing::LocalStampAgo;
using logs_testing::Rfc3339Ago;
using std::chrono::seconds;
using testing_support::FakeCommandRunner;
using testing_support::LogCapture;

// The subsystem passed to Init shows up as a label of the series, not in this name.
constexpr char kGauge[] = "korrin_exporter_grep_text";

std::unique_ptr<metrics::Metric> Make(const std::string& name, const std::string& params) {
  auto check = metrics::NewGrepText(testing_support::MakeTest(name, "grep_text", params));
  check->Init("logs", "korrin_exporter");
  return check;
}

// No fake runner is constructed here, so the check starts grep itself on the temporary file.
TEST(GrepTextTest, CountsLinesInsideTheWindowWithTheRealGrep) {
  struct Case {
    std::string what;
    std::string format;
    std::string content;
    double want;
    // Number of "Unable to parse time" entries, one for each line whose stamp cannot be read.
    size_t unparsed;
  };
  // In the first case grep already leaves out the INFO line. Of the three ERROR lines, 290 seconds
  // is inside the 300 second window and 301 is outside. The third begins with a space, so its
  // first field is empty and cannot be parsed. In the last case layout names are case-sensitive,
  // so "rfc3339" does not select the layout and a good stamp fails to parse.
  const std::vector<Case> cases = {
      {"first field, 5m window", "RFC3339",
       Rfc3339Ago(seconds(290)) + " ERROR inside\n" + Rfc3339Ago(seconds(301)) +
           " ERROR outside\n" + Rfc3339Ago(seconds(10)) + " INFO not matching\n" + " " +
           Rfc3339Ago(seconds(10)) + " ERROR leading space\n",
       1, 1},
      {"Stamp under brackets without a year", "Stamp",
       "[" + LocalStampAgo(seconds(60)) + "] ERROR a minute old\n[" + LocalStampAgo(seconds(301)) +
           "] ERROR too old\n",
       1, 0},
      {"RFC 3339 under brackets keeps its year", "RFC3339",
       "[" + Rfc3339Ago(seconds(60)) + "] ERROR a minute old\n[" + Rfc3339Ago(seconds(301)) +
           "] ERROR too old\n[" + Rfc3339Ago(seconds(10)) + "] INFO not matching\n",
       1, 0},
      {"wrong-case layout name", "rfc3339", Rfc3339Ago(seconds(10)) + " ERROR x\n", 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs_testing::TempLog file(c.content);
    const std::string name = "grep-real-" + std::to_string(n++);
    LogCapture logs;
    auto check = Make(name, "{logName: " + file.path() +
                                ", grepText: ERROR, duration: 5m, timeFormat: " + c.format +
                                ", component: web}");
    check->Run(std::chrono::system_clock::now());
    EXPECT_EQ(testing_support::SeriesValue(kGauge, {name, "grep_text", "ERROR", "5m", "web"}),
              c.want);
    EXPECT_EQ(logs.Count("Unable to parse time"), c.unparsed);
    const auto stats = logs.Find("grep_text stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->fields.at("greptext"), "ERROR");
  }
}

// No shell is involved: the text and the path reach grep as single arguments, blanks and semicolon
// included.
TEST(GrepTextTest, RunsGrepDirectlyWithPatternAndFile) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  // A line of 65536 characters ends the scan, so neither it nor the line after it is parsed. The
  // answer's four lines therefore give 2 parsed and 2 counted. The carriage return on the second
  // line does no harm, as the stamp is taken from the line's start.
  runner.On({"grep", "-e; rm x", "/var/log/a b.log"},
            testing_support::Output(Rfc3339Ago(seconds(5)) + " one\n" + Rfc3339Ago(seconds(6)) +
                                    " two\r\n" + std::string(65536, 'x') + "\n" +
                                    Rfc3339Ago(seconds(7)) + " after the long line\n"));
  LogCapture logs;
  auto check = Make("grep-argv",
                    "{logName: /var/log/a b.log, grepText: '-e; rm x', duration: 1m, "
                    "timeFormat: RFC3339}");
  check->Run(std::chrono::system_clock::now());
  EXPECT_EQ(runner.Calls(),
            (std::vector<std::vector<std::string>>{{"grep", "-e; rm x", "/var/log/a b.log"}}));
  EXPECT_EQ(testing_support::SeriesValue(kGauge, {"grep-argv", "grep_text", "-e; rm x", "1m", ""}),
            2);
  const auto stats = logs.Find("grep_text stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->fields.at("lines_parsed"), "2");
  EXPECT_EQ(stats->fields.at("lines_counted"), "2");
  ASSERT_TRUE(logs.Find("Time window"));
  // The entry shows the parsed span, so 1m reads as 1m0s, while the gauge's duration label keeps
  // the text as configured.
  EXPECT_EQ(logs.Find("Time window")->fields.at("duration"), "1m0s");
}

// grep's exit status 1 means that no line matched, which is a valid count of 0. Status 2 is an
// error and leaves the series unset, as does a bad duration. A grep that could not be started ends
// in 0 like an empty answer.
TEST(GrepTextTest, FailuresLeaveTheGaugeOrZeroIt) {
  struct Case {
    std::string what;
    std::string duration;
    std::optional<helpers::CommandResult> result;  // none: grep is not run
    // None means that the series must not exist, which is different from a value of 0.
    std::optional<double> want;
    // Empty when no particular entry is looked for.
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"bad duration", "5x", std::nullopt, std::nullopt, "Unable to parse duration"},
      {"missing file", "5m", testing_support::ExitStatus(2), std::nullopt,
       "Unable to execute grep command"},
      {"nothing found", "5m", testing_support::ExitStatus(1), 0, ""},
      {"grep not startable", "5m", testing_support::NotStarted(), 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    const std::string name = "grep-fail-" + std::to_string(n++);
    if (c.result) runner.On({"grep", "ERROR", "/nope.log"}, *c.result);
    LogCapture logs;
    auto check = Make(name, "{logName: /nope.log, grepText: ERROR, duration: " + c.duration +
                                ", timeFormat: RFC3339}");
    check->Run(std::chrono::system_clock::now());
    EXPECT_EQ(runner.Calls().size(), c.result ? 1u : 0u);
    EXPECT_EQ(testing_support::SeriesValue(kGauge, {name, "grep_text", "ERROR", c.duration, ""}),
              c.want);
    if (c.entry.empty()) continue;
    const auto e = logs.Find(c.entry);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->level, helpers::Level::kError);
    if (c.entry == "Unable to execute grep command") {
      EXPECT_EQ(e->fields.at("exitCode"), "2");
      EXPECT_EQ(e->fields.at("err"), "exit status 2");
      EXPECT_EQ(e->fields.at("logName"), "/nope.log");
      EXPECT_EQ(e->fields.at("grepText"), "ERROR");
    }
  }
}

// For 5m the ages 10 and 290 count and 310 does not. 1h30m is 5400 seconds, so 5000 counts and
// 5500 does not. A zero span holds neither a stamp just before the run nor one just after it.
TEST(GrepTextTest, WindowReachesBackBySpan) {
  struct Case {
    std::string duration;
    std::vector<std::chrono::seconds> ages;  // negative: in the future
    double want;
  };
  const std::vector<Case> cases = {
      {"5m", {seconds(10), seconds(290), seconds(310)}, 2},
      // A negative span wraps the window: everything older than the run counts, and stamps at
      // least five minutes ahead, but not the minutes just ahead.
      {"-5m", {seconds(10), seconds(3600), seconds(-60), seconds(-600)}, 3},
      {"0", {seconds(10), seconds(-10)}, 0},
      {"1h30m", {seconds(5000), seconds(5500)}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    std::string out;
    for (const auto age : c.ages) out += Rfc3339Ago(age) + " E\n";
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.On({"grep", "E", "/l"}, testing_support::Output(out));
    const std::string name = "grep-window-" + std::to_string(n++);
    LogCapture logs;
    // The quotes keep a duration such as 0 a text in the parameters. Unquoted it would be an
    // integer, which does not decode where text is expected.
    auto check = Make(
        name, "{logName: /l, grepText: E, duration: '" + c.duration + "', timeFormat: RFC3339}");
    check->Run(std::chrono::system_clock::now());
    EXPECT_EQ(testing_support::SeriesValue(kGauge, {name, "grep_text", "E", c.duration, ""}),
              c.want);
    // Lines outside the window are still parsed, so this number equals the number of ages whatever
    // the window is.
    ASSERT_TRUE(logs.Find("grep_text stats"));
    EXPECT_EQ(logs.Find("grep_text stats")->fields.at("lines_parsed"),
              std::to_string(c.ages.size()));
  }
}

// The second Init must return the family the first one registered, so both Values() maps hold the
// same pointer. The 0 written by b must not touch the 1 of a, since their series differ in name
// and text.
TEST(GrepTextTest, TwoTestsShareOneFamily) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.On({"grep", "A", "/l"}, testing_support::Output(Rfc3339Ago(seconds(1)) + " A\n"));
  runner.On({"grep", "B", "/l"}, testing_support::ExitStatus(1));
  auto a = Make("grep-share-a", "{logName: /l, grepText: A, duration: 5m, timeFormat: RFC3339}");
  auto b = Make("grep-share-b", "{logName: /l, grepText: B, duration: 5m, timeFormat: RFC3339}");
  a->Run(std::chrono::system_clock::now());
  b->Run(std::chrono::system_clock::now());
  EXPECT_EQ(a->Values().at("lines_counted"), b->Values().at("lines_counted"));
  EXPECT_EQ(testing_support::SeriesValue(kGauge, {"grep-share-a", "grep_text", "A", "5m", ""}), 1);
  EXPECT_EQ(testing_support::SeriesValue(kGauge, {"grep-share-b", "grep_text", "B", "5m", ""}), 0);
  const std::string exposed = helpers::Registry::Default().Expose();
  EXPECT_NE(
      exposed.find("# HELP korrin_exporter_grep_text Get the number of occurences of a string "
                   "within a log that is inside a time range"),
      std::string::npos);
  // The exposed labels are in alphabetical order, whereas SeriesValue takes name, type, text,
  // duration and component.
  EXPECT_NE(
      exposed.find("korrin_exporter_grep_text{component=\"\",duration=\"5m\",greptext=\"A\","
                   "metric_name=\"grep-share-a\",metric_type=\"grep_text\",subsystem=\"logs\"} 1"),
      std::string::npos)
      << exposed;
}

}  // namespace
