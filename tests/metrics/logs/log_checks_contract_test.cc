// What the three log check types share with every check: the decoding message, the gauges they
// register (name, type, help), their Values() keys and the "Running test" entry of a run; and
// every entry of a run, in order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log_fixtures.h"
#include "metrics/factories.h"
#include "metrics/logs/call_events_missed.h"
#include "metrics/logs/error_check.h"
#include "metrics/logs/grep_text.h"
#include "support/fakes.h"
#include "support/host_zone.h"

namespace {

using testing_support::FakeCommandRunner;
using testing_support::LogCapture;

// One gauge that a check registers. The key and the metric name can differ: grep_text offers its
// gauge under lines_counted.
struct Gauge {
  std::string key;  // Values() key
  // Name without the namespace, which the test puts in front as "korrin_exporter_".
  std::string metric;
  std::string help;
};

// Expected outer behaviour of one check type, shared by the first two tests below. A new row in
// Cases() is covered by both of them.
struct Case {
  std::string type;
  std::function<std::unique_ptr<metrics::Metric>(const metrics::Test&)> factory;
  std::string record;  // parameter record named in the decoding message
  // Differs from the type in one row: error_check registers its gauge as errors_check.
  std::string mtype;   // type given to the registration
  std::vector<Gauge> gauges;
  std::vector<std::string> labels;  // one series' label values, set to show the family
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The order of the gauges in a row counts, because it is compared with the order in
// which Init registers them.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"grep_text",
       metrics::NewGrepText,
       "ParamsGrepText",
       "grep_text",
       {{"lines_counted", "grep_text",
         "Get the number of occurences of a string within a log that is inside a time range"}},
       {"c-grep", "grep_text", "x", "5m", ""}},
      {"error_check",
       metrics::NewErrorCheck,
       "paramsErrorCheck",
       "errors_check",
       {{"errors_count", "errors_count", "Checks errors with given text in given log file"}},
       {"c-err", "error_check", "x", "5m", ""}},
      {"call_events_missed",
       metrics::NewCallEventsMissed,
       "paramsMiseedCallEvents",
       "call_events_missed",
       {{"call_events_missed", "call_events_missed", "Missed call events"},
        {"number_of_invites", "number_of_invites", "Number of INVITE's"}},
       {"c-cem", "call_events_missed", "", "5m"}},
  };
  return cases;
}

// Follows a check through construction, Init and Values(), with one log capture open all along.
TEST(LogChecksContract, DecodingMessageGaugesAndValues) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type);
    const std::string name = "contract-" + c.type;
    // Parameters are decoded while the check is constructed, so the capture has to be open before
    // the factory is called.
    LogCapture logs;
    // An integer where text is expected: one entry, the other keys still decode.
    auto check = c.factory(testing_support::MakeTest(name, c.type, "{grepText: 5, duration: 5m}"));
    // Read before Init, which adds entries of its own. At this point the decoding error must be
    // the only one.
    std::vector<testing_support::CapturedEntry> entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, helpers::Level::kError);
    // Tests that the message starts with this text. What the decoder writes after the colon is
    // left open.
    EXPECT_EQ(entries[0].message.rfind("Error decoding " + c.record + ": ", 0), 0u)
        << entries[0].message;
    EXPECT_TRUE(entries[0].fields.empty());

    check->Init("logs", "korrin_exporter");
    std::vector<std::string> initialised;
    for (const auto& e : logs.Entries()) {
      // Other entries, such as the decoding error from above, are still in the capture and are
      // passed over.
      if (e.message != "Initialising metric") continue;
      EXPECT_EQ(e.fields.at("type"), c.mtype);
      EXPECT_EQ(e.fields.at("subsystem"), "logs");
      initialised.push_back(e.fields.at("metric"));
    }
    std::vector<std::string> want_metrics;
    for (const Gauge& g : c.gauges) want_metrics.push_back(g.metric);
    EXPECT_EQ(initialised, want_metrics);

    const auto values = check->Values();
    // The equal size, together with the lookup of each expected key below, rules out extra keys.
    EXPECT_EQ(values.size(), c.gauges.size());
    for (const Gauge& g : c.gauges) {
      SCOPED_TRACE(g.key);
      ASSERT_EQ(values.count(g.key), 1u);
      ASSERT_NE(values.at(g.key), nullptr);
      const std::string full = "korrin_exporter_" + g.metric;
      // Values() must hand out the registered object itself, not a copy, or a value set through it
      // would not reach the exposed text.
      EXPECT_EQ(helpers::Registry::Default().Find(full), values.at(g.key));
      // number_of_invites has one label fewer than call_events_missed.
      std::vector<std::string> labels = c.labels;
      // Dropping the last value leaves the name, the type and the empty third value, which matches
      // the shorter label list.
      if (g.key == "number_of_invites") labels.pop_back();
      values.at(g.key)->Set(labels, 1);
      const std::string exposed = helpers::Registry::Default().Expose();
      EXPECT_NE(exposed.find("# HELP " + full + " " + g.help + "\n"), std::string::npos);
    }
  }
}

// Whatever goes wrong later in a run, its first entry names the test, the type and the tick.
TEST(LogChecksContract, RunStartsWithRunningTest) {
  // The tick is printed in the host's zone, so the zone is fixed to get the same text on any
  // machine.
  const testing_support::HostZone utc("UTC");
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type);
    FakeCommandRunner runner;  // nothing scripted: every command fails to start
    const std::string name = "running-" + c.type;
    auto check =
        c.factory(testing_support::MakeTest(name, c.type, "{duration: 5m, timeFormat: RFC3339}"));
    check->Init("logs", "korrin_exporter");
    // Opened after Init, so that the first captured entry comes from Run.
    LogCapture logs;
    // 1767261600 is 2026-01-01 10:00:00 UTC. The extra 250 milliseconds are printed as .25,
    // without the trailing zero.
    check->Run(std::chrono::system_clock::from_time_t(1767261600) + std::chrono::milliseconds(250));
    const auto entries = logs.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].message, "Running test");
    EXPECT_EQ(entries[0].level, helpers::Level::kDebug);
    const std::map<std::string, std::string> want = {
        {"name", name}, {"type", c.type}, {"tick", "2026-01-01 10:00:00.25 +0000 UTC"}};
    EXPECT_EQ(entries[0].fields, want);
  }
}

// The window's ends are read from the clock: their values are replaced by "<now>".
std::string WithoutClock(std::string line) {
  // The blank before each key keeps it from matching the end of a longer key. Entries without a
  // window have neither key and come back unchanged.
  for (const std::string_view key : {" start=", " end="}) {
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const size_t from = at + key.size();
    size_t to = from;
    // A time that contains blanks is written in quotes, so its end is the next quote and not the
    // next blank. The search starts one past the opening quote, or it would find that one again.
    if (to < line.size() && line[to] == '"') {
      to = line.find('"', to + 1);
      to = to == std::string::npos ? line.size() : to + 1;
    } else {
      to = line.find(' ', to);
      // Reached only when the value is the last thing on the line, and it then takes the newline
      // too. In the window entry name and type follow the two times, so the newline stays.
      if (to == std::string::npos) to = line.size();
    }
    // With both branches ending just past the value, a line with end="2026-01-01 10:00:00 +0000
    // UTC" name=x becomes end=<now> name=x.
    line.replace(from, to - from, "<now>");
  }
  return line;
}

// Every entry of a run, in order and to the byte (but for the window's ends): the steps the
// log checks share must write exactly what each check wrote on its own.
TEST(LogChecksContract, RunEntriesInOrder) {
  using logs_testing::Rfc3339Ago;
  using std::chrono::seconds;
  using testing_support::Output;
  const testing_support::HostZone utc("UTC");
  // Five seconds of age leave almost the whole five minute window as slack for a slow run, and the
  // 600 seconds below are well past it.
  const std::string in_window = Rfc3339Ago(seconds(5));
  const std::string too_old = Rfc3339Ago(seconds(600));
  // There is no salt around this command: the call events check reads the role file on its own
  // host.
  constexpr char kRole[] = "cat /opt/korrin/run/keepalived.status | tail -n 1 | awk '{print ($1)}'";
  const std::string invite_search = "grep --exclude='*.gz' -P INVITE /l";
  // The call id sits at the end of the line with a semicolon after it. The check removes the
  // semicolon, as the event search scripted below looks for a@x alone.
  const auto invite = [](const std::string& stamp, const std::string& call_id) {
    return stamp + " lb1 opensips[7]: INVITE sip:100@x from a to b " + call_id + ";\n";
  };
  // Hides the Case of the outer scope, which has other fields.
  struct Case {
    std::string what;
    std::string type;
    std::string params;
    // Scripts the command answers this case needs. The cases with a bad duration for grep_text and
    // error_check script none, because those runs end before a command.
    std::function<void(FakeCommandRunner&)> script;
    // Complete lines with their newline. After level and msg the fields stand in alphabetical
    // order of their keys, with upper case ahead of lower case.
    std::vector<std::string> want;
  };
  // The number in entries-N is the position of the case in this list. Inserting or moving a case
  // means renumbering the expected lines of those after it.
  const std::vector<Case> cases = {
      {"grep_text counting",
       "grep_text",
       "{logName: /l, grepText: ERROR, duration: 5m, timeFormat: RFC3339, component: web}",
       [&](FakeCommandRunner& r) {
         // The three lines are all counted as parsed, even the one whose stamp cannot be read.
         // Only the first is inside the window, so the stats show 1 counted of 3.
         r.On({"grep", "ERROR", "/l"},
              Output(in_window + " ERROR a\n" + too_old + " ERROR b\ngarbage ERROR c\n"));
       },
       {
           "level=debug msg=\"Running test\" name=entries-0 tick=\"2026-01-01 10:00:00.25 +0000 "
           "UTC\" type=grep_text\n",
           "level=debug msg=\"Time window\" duration=5m0s end=<now> name=entries-0 start=<now> "
           "type=grep_text\n",
           "level=error msg=\"Unable to parse time\" err=\"parsing time \\\"garbage\\\" as "
           "\\\"2006-01-02T15:04:05Z07:00\\\": cannot parse \\\"garbage\\\" as \\\"2006\\\"\" "
           "log_time=garbage name=entries-0 timeFormat=RFC3339 type=grep_text\n",
           "level=debug msg=\"grep_text stats\" greptext=ERROR lines_counted=1 lines_parsed=3 "
           "name=entries-0 type=grep_text\n",
       }},
      {"grep_text bad duration",
       "grep_text",
       "{logName: /l, grepText: ERROR, duration: five}",
       [](FakeCommandRunner&) {},
       {
           "level=debug msg=\"Running test\" name=entries-1 tick=\"2026-01-01 10:00:00.25 +0000 "
           "UTC\" type=grep_text\n",
           "level=error msg=\"Unable to parse duration\" err=\"time: invalid duration "
           "\\\"five\\\"\" name=entries-1 type=grep_text\n",
       }},
      {"grep_text failed grep",
       "grep_text",
       "{logName: /l, grepText: ERROR, duration: 1m, timeFormat: RFC3339}",
       [](FakeCommandRunner& r) {
         // A grep error ends the run at once: the entry about the failed command is the last, with
         // no stats after it.
         r.On({"grep", "ERROR", "/l"}, testing_support::ExitStatus(2));
       },
       {
           "level=debug msg=\"Running test\" name=entries-2 tick=\"2026-01-01 10:00:00.25 +0000 "
           "UTC\" type=grep_text\n",
           "level=debug msg=\"Time window\" duration=1m0s end=<now> name=entries-2 start=<now> "
           "type=grep_text\n",
           "level=error msg=\"Unable to execute grep command\" err=\"exit status 2\" exitCode=2 "
           "grepText=ERROR logName=/l name=entries-2 type=grep_text\n",
       }},
      {"error_check counting",
       "error_check",
       "{logName: /l, grepText: ERROR, duration: 5m, timeFormat: RFC3339, component: web}",
       [&](FakeCommandRunner& r) {
         // This check takes the first field as it stands, so the brackets stay part of the stamp
         // text and show up in log_time.
         r.OnShell("grep -w ERROR /l",
                   Output(in_window + " ERROR a\n" + too_old + " ERROR b\n[x] ERROR c\n"));
       },
       {
           "level=debug msg=\"Running test\" name=entries-3 tick=\"2026-01-01 10:00:00.25 +0000 "
           "UTC\" type=error_check\n",
           "level=debug msg=\"Time window\" duration=5m0s end=<now> name=entries-3 start=<now> "
           "type=error_check\n",
           "level=error msg=\"Unable to parse time\" err=\"parsing time \\\"[x]\\\" as "
           "\\\"2006-01-02T15:04:05Z07:00\\\": cannot parse \\\"[x]\\\" as \\\"2006\\\"\" "
           "log_time=\"[x]\" name=entries-3 timeFormat=RFC3339 type=error_check\n",
           "level=debug msg=\"errors_count stats\" lines_counted=1 lines_parsed=3 name=entries-3 "
           "tovrelslist= type=error_check\n",
       }},
      {"error_check 6xx",
       "error_check",
       "{logName: /l, grepText: 6xx, duration: 5m, timeFormat: RFC3339}",
       [&](FakeCommandRunner& r) {
         r.OnShell("grep -w 6xx /l", Output("skipped\n" + in_window + " s=603 D IP=10.0.1.7\n" +
                                            in_window + " s=604 D IP=10.0.1.7\n"));
       },
       {
           "level=debug msg=\"Running test\" name=entries-4 tick=\"2026-01-01 10:00:00.25 +0000 "
           "UTC\" type=error_check\n",
           "level=debug msg=\"Time window\" duration=5m0s end=<now> name=entries-4 start=<now> "
           "type=error_check\n",
           "level=warning msg=\"errors_count stats 6xx count is non-zero\" lines_counted=2 "
           "name=entries-4 tovrelslist=\"10.0.1.7:2;\"\n",
           "level=debug msg=\"errors_count stats\" lines_counted=2 lines_parsed=2 name=entries-4 "
           "tovrelslist=\"10.0.1.7:2;\" type=error_check\n",
       }},
      {"error_check bad duration",
       "error_check",
       "{logName: /l, grepText: ERROR, duration: x}",
       [](FakeCommandRunner&) {},
       {
           "level=debug msg=\"Running test\" name=entries-5 tick=\"2026-01-01 10:00:00.25 +0000 "
           "UTC\" type=error_check\n",
           "level=error msg=\"Unable to parse duration\" err=\"time: invalid duration \\\"x\\\"\" "
           "name=entries-5 type=error_check\n",
       }},
      {"error_check no master address",
       "error_check",
       "{logName: /l, grepText: ERROR, duration: 5m, searchNode: opensips, component: "
       "salt-master}",
       [](FakeCommandRunner& r) {
         // The empty answer yields two entries. The first comes from the pillar lookup, which has
         // no test at hand and so writes neither name nor type; the second is the check's own.
         r.OnShell("salt-call --out raw -l quiet pillar.get network", Output(""));
       },
       {
           "level=debug msg=\"Running test\" name=entries-6 tick=\"2026-01-01 10:00:00.25 +0000 "
           "UTC\" type=error_check\n",
           "level=error msg=\"Pillar file does not contain attribute : network\"\n",
           "level=error msg=\"Unable to get opensips master ip\" name=entries-6 type=error_check\n",
       }},
      {"call_events_missed",
       "call_events_missed",
       "{logName: /l, grepText: INVITE, duration: 5m, timeFormat: RFC3339, eventLog: /e, "
       "flushDelayInterval: z}",
       [&](FakeCommandRunner& r) {
         r.OnShell(kRole, Output("MASTER\n"));
         // "stamp" loses the characters of the log names at both ends: "tam" is read.
         r.OnShell(invite_search, Output(invite(in_window, "a@x") + invite("stamp", "b@x") +
                                         invite(too_old, "c@x") + "few fields\n"));
         // The two lookaheads ask for a line with both the call id and "started", in either order.
         // Exit status 1 means there is none, so the invite counts as missed. The warning comes
         // before the parse error of the second line, because the event is looked up as soon as
         // its invite is read.
         r.OnShell("grep --exclude='*.gz' -P '(?=.*a@x)(?=.*started)' /e",
                   testing_support::ExitStatus(1));
       },
       {
           "level=debug msg=\"Running test\" name=entries-7 tick=\"2026-01-01 10:00:00.25 +0000 "
           "UTC\" type=call_events_missed\n",
           "level=error msg=\"Unable to parse FlushDelayInterval\" err=\"time: invalid duration "
           "\\\"z\\\"\" name=entries-7 type=call_events_missed\n",
           "level=warning msg=\"Could not find call event\" name=entries-7 "
           "type=call_events_missed\n",
           "level=error msg=\"Unable to parse time\" err=\"parsing time \\\"tam\\\" as "
           "\\\"2006-01-02T15:04:05Z07:00\\\": cannot parse \\\"tam\\\" as \\\"2006\\\"\" "
           "log_time=tam name=entries-7 timeFormat=RFC3339 type=call_events_missed\n",
           "level=error msg=\"Could not get call id and timestamp\" name=entries-7 "
           "type=call_events_missed\n",
           "level=debug msg=\"call_events_missed stats\" call_events_missed=1 name=entries-7 "
           "number_of_invites=1 type=call_events_missed\n",
       }},
      {"call_events_missed bad duration",
       "call_events_missed",
       "{logName: /l, grepText: INVITE, duration: y, timeFormat: RFC3339, eventLog: /e, "
       "flushDelayInterval: 30s}",
       [&](FakeCommandRunner& r) {
         // Unlike in the other two checks, a bad duration does not end this run. The error is
         // logged, the role and the invites are still queried, and the run goes on with a span of
         // zero, which ends in 0 invites and 0 missed.
         r.OnShell(kRole, Output("MASTER\n"));
         // The zero span's window holds no stamp of the past.
         r.OnShell(invite_search, Output(invite(in_window, "a@x")));
       },
       {
           "level=debug msg=\"Running test\" name=entries-8 tick=\"2026-01-01 10:00:00.25 +0000 "
           "UTC\" type=call_events_missed\n",
           "level=error msg=\"Unable to parse duration\" err=\"time: invalid duration \\\"y\\\"\" "
           "name=entries-8 type=call_events_missed\n",
           "level=debug msg=\"call_events_missed stats\" call_events_missed=0 name=entries-8 "
           "number_of_invites=0 type=call_events_missed\n",
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    c.script(runner);
    const std::string name = "entries-" + std::to_string(n++);
    // The check is chosen here by its type text, whereas the tests above call the factories
    // directly. An unknown type must stop the test before the pointer is used.
    auto check = metrics::TypedMetric(testing_support::MakeTest(name, c.type, c.params));
    ASSERT_TRUE(check);
    check->Init("logs", "korrin_exporter");
    // Opened after construction and Init, so the expected lines hold nothing but the entries of
    // the run.
    LogCapture logs;
    // The tick is a fixed moment that is only printed. The window follows the real clock, which is
    // why the stamps in the answers are made from ages.
    check->Run(std::chrono::system_clock::from_time_t(1767261600) + std::chrono::milliseconds(250));
    std::vector<std::string> got;
    for (const std::string& line : logs.Lines()) got.push_back(WithoutClock(line));
    // Compares the whole list, so a missing, extra or reordered entry fails as well as a changed
    // one.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
