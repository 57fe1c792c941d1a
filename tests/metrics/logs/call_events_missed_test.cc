/*
 * Tests a check that looks for calls whose start event is missing or late. On the master it
 * searches the proxy log for INVITE lines, keeps those within the duration, then searches the
 * event log once for each call id and compares the event time with the INVITE time. The first
 * tests script this chain of shell commands and read the two gauges and the log entries; the later
 * ones call the parsing and time helpers directly. Scripted commands must match the check's text
 * exactly, quoting included.
 */
#include "metrics/logs/call_events_missed.h"

#include <gtest/gtest.h>

#include "log_fixtures.h"
#include "support/fakes.h"

namespace {

using logs_testing::Rfc3339Ago;
using logs_testing::SecondsAgo;
using metrics::Time;
using std::chrono::seconds;
using testing_support::FakeCommandRunner;
using testing_support::LogCapture;
using testing_support::Output;

// Takes the first field of the last line of the status file; the tests answer it with MASTER or
// BACKUP.
constexpr char kRole[] = "cat /opt/korrin/run/keepalived.status | tail -n 1 | awk '{print ($1)}'";
constexpr char kInvites[] = "grep --exclude='*.gz' -P 'INVITE sip' /var/log/opensips/opensips.log*";
// The single quotes belong to grepText itself and reach the command as they are, which is why
// kInvites shows the pattern quoted. In the bad-spans test the text has none, and neither does its
// command.
constexpr char kParams[] =
    "{logName: /var/log/opensips/opensips.log*, grepText: \"'INVITE sip'\", duration: 5m, "
    "timeFormat: RFC3339, eventLog: /var/log/events.log, flushDelayInterval: 30s, component: lb}";

// Init comes before any Run, since it registers the gauges under the korrin_exporter prefix that
// the tests look up. The name becomes the first label value, so tests use different names to keep
// their series apart.
std::unique_ptr<metrics::Metric> Make(const std::string& name, const std::string& params) {
  auto check =
      metrics::NewCallEventsMissed(testing_support::MakeTest(name, "call_events_missed", params));
  check->Init("logs", "korrin_exporter");
  return check;
}

// Builds a line whose tenth blank-separated field is the call id with a closing semicolon, which
// is where scanForCallId looks. The prefix stands directly before the time stamp, as grep prints a
// file name when it searches several files.
std::string Invite(const std::string& prefix, seconds ago, const std::string& call_id) {
  return prefix + Rfc3339Ago(ago) + " lb1 opensips[7]: INVITE sip:100@x from a to b " + call_id +
         ";\n";
}

// The event time is in microseconds and sits in the JSON text after " content: ".
std::string EventLine(int64_t micros) {
  return "2026 events started content: {\"time\":\"" + std::to_string(micros) +
         "\",\"event\":\"started\"}\n";
}

// Two lookaheads make the line match when it holds both the call id and "started", in either
// order.
std::string EventSearch(const std::string& call_id) {
  return "grep --exclude='*.gz' -P '(?=.*" + call_id + ")(?=.*started)' /var/log/events.log";
}

// The window is 5m, or 300 seconds, so the INVITE of 600 seconds ago drops out and four remain.
// Two of them count as missed: late@x, whose event comes 31 seconds after the call against an
// allowed 30, and none@x, which has no event.
TEST(CallEventsMissedTest, CountsMissingAndLateEventsOfInvitesInTheWindow) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell(kRole, Output("MASTER\n"));
  const int64_t t_on_time = SecondsAgo(seconds(60));
  const int64_t t_late = SecondsAgo(seconds(120));
  const int64_t t_rotated = SecondsAgo(seconds(200));
  runner.OnShell(kInvites,
                 Output(Invite("", seconds(60), "on-time@x") + Invite("", seconds(120), "late@x") +
                        Invite("", seconds(180), "none@x") + Invite("", seconds(600), "old@x") +
                        Invite("/var/log/opensips/opensips.log.1:", seconds(200), "rotated@x") +
                        "too few fields\n"));
  // The event is 25.999999 seconds after the INVITE, within the 30 allowed.
  runner.OnShell(EventSearch("on-time@x"), Output(EventLine(t_on_time * 1000000 + 25999999)));
  runner.OnShell(EventSearch("late@x"), Output(EventLine((t_late + 31) * 1000000)));
  // Exit status 1 is how grep reports no match, so this is a missing event and not a failed
  // command.
  runner.OnShell(EventSearch("none@x"), testing_support::ExitStatus(1));
  // Exactly 30 seconds late still counts as on time. The file name before this INVITE's stamp must
  // be stripped for the call to be counted at all.
  runner.OnShell(EventSearch("rotated@x"), Output(EventLine((t_rotated + 30) * 1000000)));
  LogCapture logs;
  auto check = Make("cem-main", kParams);
  check->Run(std::chrono::system_clock::now());

  // Searches follow the order of the INVITE lines. There is none for old@x, so the window is
  // applied before the event log is searched, nor for the line with too few fields.
  EXPECT_EQ(
      runner.ShellLines(),
      (std::vector<std::string>{kRole, kInvites, EventSearch("on-time@x"), EventSearch("late@x"),
                                EventSearch("none@x"), EventSearch("rotated@x")}));
  // The duration and the flush interval appear as label values in their configured spelling, 5m
  // and 30s.
  EXPECT_EQ(testing_support::SeriesValue("korrin_exporter_call_events_missed",
                                         {"cem-main", "call_events_missed", "lb", "5m", "30s"}),
            2);
  EXPECT_EQ(testing_support::SeriesValue("korrin_exporter_number_of_invites",
                                         {"cem-main", "call_events_missed", "lb", "5m"}),
            4);
  EXPECT_EQ(logs.Count("Could not find call event"), 1u);
  EXPECT_EQ(logs.Count("Call event is not within acceptable time range "), 1u);
  EXPECT_EQ(logs.Count("Could not get call id and timestamp"), 1u);
  const auto stats = logs.Find("call_events_missed stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->fields.at("number_of_invites"), "4");
  EXPECT_EQ(stats->fields.at("call_events_missed"), "2");
}

// Lateness is counted by event line, not by call. Delays of 31 and 45 seconds give 2 missed for a
// single INVITE, and an event after 10 seconds does not cancel another after 31.
TEST(CallEventsMissedTest, EveryLateEventLineCountsOnce) {
  struct Case {
    std::string what;
    std::vector<int64_t> delays;  // event time minus INVITE time, seconds
    double missed;
  };
  const std::vector<Case> cases = {
      {"two late lines", {31, 45}, 2},
      {"one late, one on time", {10, 31}, 1},
      {"all on time", {0, 30}, 0},
  };
  // Numbers the check names, so that no case reads the series of an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell(kRole, Output("MASTER\n"));
    const int64_t invite = SecondsAgo(seconds(60));
    runner.OnShell(kInvites, Output(Invite("", seconds(60), "c@x")));
    std::string events;
    // Delays are added in whole seconds and scaled to the microseconds of the event log.
    for (const int64_t d : c.delays) events += EventLine((invite + d) * 1000000);
    runner.OnShell(EventSearch("c@x"), Output(events));
    const std::string name = "cem-late-" + std::to_string(n++);
    LogCapture logs;
    auto check = Make(name, kParams);
    check->Run(std::chrono::system_clock::now());
    EXPECT_EQ(testing_support::SeriesValue("korrin_exporter_call_events_missed",
                                           {name, "call_events_missed", "lb", "5m", "30s"}),
              c.missed);
    EXPECT_EQ(testing_support::SeriesValue("korrin_exporter_number_of_invites",
                                           {name, "call_events_missed", "lb", "5m"}),
              1);
    EXPECT_EQ(logs.Count("Call event is not within acceptable time range "),
              static_cast<size_t>(c.missed));
    // The all-on-time case has no such entry. Where there is one, its fields must be name and type
    // and nothing more.
    const auto late = logs.Find("Call event is not within acceptable time range ");
    if (late) {
      EXPECT_EQ(late->level, helpers::Level::kWarning);
      const std::map<std::string, std::string> want = {{"name", name},
                                                       {"type", "call_events_missed"}};
      EXPECT_EQ(late->fields, want);
    }
  }
}

// The call id is log text that ends up in a shell command. Each single quote in it becomes '\''
// (close, escaped quote, reopen), so $(reboot) stays literal text inside the grep pattern.
TEST(CallEventsMissedTest, CallIdFromTheLogCannotChangeTheCommand) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell(kRole, Output("MASTER\n"));
  runner.OnShell(kInvites, Output(Invite("", seconds(5), "a'$(reboot)'b")));
  const std::string quoted =
      "grep --exclude='*.gz' -P '(?=.*a'\\''$(reboot)'\\''b)(?=.*started)' /var/log/events.log";
  runner.OnShell(quoted, Output(""));
  auto check = Make("cem-quote", kParams);
  check->Run(std::chrono::system_clock::now());
  EXPECT_EQ(runner.ShellLines().back(), quoted);
}

// On a backup the run ends after the role query: no log search is made, and the series is absent
// instead of 0.
TEST(CallEventsMissedTest, OnlyTheMasterPublishes) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell(kRole, Output("BACKUP\n"));
  LogCapture logs;
  auto check = Make("cem-backup", kParams);
  check->Run(std::chrono::system_clock::now());
  EXPECT_EQ(runner.ShellLines(), std::vector<std::string>{kRole});
  EXPECT_TRUE(logs.Find("Not a MASTER opensips instance"));
  EXPECT_FALSE(testing_support::SeriesValue("korrin_exporter_number_of_invites",
                                            {"cem-backup", "call_events_missed", "lb", "5m"}));
}

// Spans that cannot be parsed are logged and taken as zero. An INVITE of 5 seconds ago is then
// outside the window, so both gauges are published as 0 and no event search is expected. The
// labels still show the raw texts x and y, and the component left out gives an empty label.
TEST(CallEventsMissedTest, BadSpansGoOnWithZero) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell(kRole, Output("MASTER\n"));
  runner.OnShell("grep --exclude='*.gz' -P INVITE /l", Output(Invite("", seconds(5), "c@x")));
  LogCapture logs;
  auto check = Make("cem-spans",
                    "{logName: /l, grepText: INVITE, duration: x, timeFormat: RFC3339, "
                    "eventLog: /e, flushDelayInterval: y}");
  check->Run(std::chrono::system_clock::now());
  EXPECT_TRUE(logs.Find("Unable to parse duration"));
  EXPECT_TRUE(logs.Find("Unable to parse FlushDelayInterval"));
  EXPECT_EQ(testing_support::SeriesValue("korrin_exporter_number_of_invites",
                                         {"cem-spans", "call_events_missed", "", "x"}),
            0);
  EXPECT_EQ(testing_support::SeriesValue("korrin_exporter_call_events_missed",
                                         {"cem-spans", "call_events_missed", "", "x", "y"}),
            0);
}

// Exit status 2 is grep's sign for an error. It is logged, and the INVITE gauge is still
// published, as 0.
TEST(CallEventsMissedTest, FailedInviteSearch) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell(kRole, Output("MASTER\n"));
  runner.OnShell(kInvites, testing_support::ExitStatus(2));
  LogCapture logs;
  auto check = Make("cem-failed", kParams);
  check->Run(std::chrono::system_clock::now());
  EXPECT_TRUE(logs.Find("Can not execute command"));
  EXPECT_EQ(testing_support::SeriesValue("korrin_exporter_number_of_invites",
                                         {"cem-failed", "call_events_missed", "lb", "5m"}),
            0);
}

// The stamp is the first field and the id the tenth, less its last character whatever that is. The
// double blank shifts the fields, so "hh" is taken and gives "h". Nine fields are too few and
// leave both results empty, while a tenth field of just ";" gives an empty id with a valid stamp.
TEST(CallEventsMissedTest, ScanForCallId) {
  struct Case {
    std::string line;
    std::string call_id;
    std::string stamp;
  };
  // In "opensips.log:10:00:01" the stripping from the left also takes the first 1 and stops at 0,
  // and from the right it takes the last 1, which leaves "0:00:0".
  const std::vector<Case> cases = {
      {"2026-01-02T10:00:00Z a b c d e f g h id@x;", "id@x", "2026-01-02T10:00:00Z"},
      {"/var/log/opensips/opensips.log.1:2026-01-02T10:00:00Z a b c d e f g h id;", "id",
       "2026-01-02T10:00:00Z"},
      {"/var/log/opensips/opensips.log:2026-01-02T10:00:00Z a b c d e f g h id;", "id",
       "2026-01-02T10:00:00Z"},
      // Characters of the file names are stripped, not the names: a stamp ending in them loses
      // them.
      {"opensips.log:10:00:01 a b c d e f g h id;", "id", "0:00:0"},
      // Two spaces in a row make an empty field.
      {"2026-01-02T10:00:00Z  a b c d e f g hh id;", "h", "2026-01-02T10:00:00Z"},
      {"T a b c d e f g h ;", "", "T"},
      {"s a b c d e f g h", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const metrics::CallIdStamp got = metrics::scanForCallId(c.line);
    EXPECT_EQ(got.call_id, c.call_id);
    EXPECT_EQ(got.stamp, c.stamp);
  }
}

// Microseconds are cut to whole seconds, not rounded: 1700000000999999 gives 1700000000. Text that
// does not parse gives the zero instant, as does a line that begins with "content:" and so has
// nothing before the marker.
TEST(CallEventsMissedTest, GetCallEventTime) {
  struct Case {
    std::string line;
    int64_t unix;  // -1: the zero instant
  };
  const std::vector<Case> cases = {
      {"e content: {\"time\":\"1700000000123456\",\"x\":1}", 1700000000},
      {"e content: {\"time\":\"1700000000999999\",\"x\":1}", 1700000000},
      {"e content: a content: {\"time\":\"1700000005000000\",\"x\":1}", 1700000005},
      {"content: {\"time\":\"1700000000000000\",\"x\":1}", -1},
      {"e no content here", -1},
      {"e content:", -1},
      {"e content: {\"notime\":1}", -1},
      {"e content: {\"time\":\"17x\",\"x\":1}", -1},
      {"e content: {\"time\":,\"x\":1}", -1},
      {"e content: {\"time\"\"}", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Time t = metrics::getCallEventTime(c.line);
    if (c.unix < 0) {
      EXPECT_TRUE(t.IsZero());
    } else {
      EXPECT_EQ(t.UnixSec(), c.unix);
      // The fraction must be gone from the result itself, not just hidden by UnixSec().
      EXPECT_EQ(t.Nanos(), 0);
    }
  }
}

// Only lateness counts. With 30 seconds allowed, 30 passes and 31 fails, while an event 100
// seconds before the call passes. A line without a readable time is also taken as on time, but
// leaves an entry.
TEST(CallEventsMissedTest, IsEventWithinTimeInterval) {
  const Time call = Time::Unix(1767261600);  // 2026-01-01 10:00:00 UTC
  struct Case {
    std::string what;
    std::string line;
    bool on_time;
    // The start of the one expected message; empty means that nothing may be logged.
    std::string entry;
  };
  // Takes seconds and writes them as the microseconds the parser reads.
  const auto at = [](int64_t sec) {
    return "e content: {\"time\":\"" + std::to_string(sec * 1000000) + "\",\"x\":1}";
  };
  const std::vector<Case> cases = {
      {"25s after", at(1767261625), true, ""},
      {"exactly at the tolerance", at(1767261630), true, ""},
      {"earlier than the call", at(1767261500), true, ""},
      {"31s after", at(1767261631), false, "Call Event Time: "},
      {"no content", "e started", true, " Could not get timestamp from call event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    EXPECT_EQ(metrics::isEventWithinTimeInterval(c.line, call, seconds(30)), c.on_time);
    const auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), c.entry.empty() ? 0u : 1u);
    if (c.entry.empty()) continue;
    EXPECT_EQ(entries[0].message.rfind(c.entry, 0), 0u) << entries[0].message;
    EXPECT_TRUE(entries[0].fields.empty());
  }
}

// The event at 31.5 seconds is printed as 10:00:31, since the fraction is cut when the line is
// parsed.
TEST(CallEventsMissedTest, LateEventMessageShowsBothTimes) {
  // The message prints zone and offset, so the zone is fixed to UTC; tzset makes the C library
  // take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  LogCapture logs;
  const Time call = Time::Unix(1767261600);
  EXPECT_FALSE(metrics::isEventWithinTimeInterval(
      "e content: {\"time\":\"1767261631500000\",\"x\":1}", call, seconds(30)));
  // The zone is reset before the ASSERT below, which would return early on failure and leave UTC
  // set for later tests.
  unsetenv("TZ");
  tzset();
  const auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, helpers::Level::kWarning);
  EXPECT_EQ(
      entries[0].message,
      "Call Event Time: 2026-01-01 10:00:31 +0000 UTC Call Time: 2026-01-01 10:00:00 +0000 UTC");
}

}  // namespace
