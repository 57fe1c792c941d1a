// What the three log check types share with every check: the decoding message, the gauges they
// register (name, type, help), their Values() keys and the "Running test" entry of a run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>

#include "metrics/logs/call_events_missed.h"
#include "metrics/logs/error_check.h"
#include "metrics/logs/grep_text.h"
#include "support/fakes.h"

namespace {

using testing_support::FakeCommandRunner;
using testing_support::LogCapture;

struct Gauge {
  std::string key;  // Values() key
  std::string metric;
  std::string help;
};

struct Case {
  std::string type;
  std::function<std::unique_ptr<metrics::Metric>(const metrics::Test&)> factory;
  std::string record;  // parameter record named in the decoding message
  std::string mtype;   // type given to the registration
  std::vector<Gauge> gauges;
  std::vector<std::string> labels;  // one series' label values, set to show the family
};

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

TEST(LogChecksContract, DecodingMessageGaugesAndValues) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type);
    const std::string name = "contract-" + c.type;
    LogCapture logs;
    // An integer where text is expected: one entry, the other keys still decode.
    auto check = c.factory(testing_support::MakeTest(name, c.type, "{grepText: 5, duration: 5m}"));
    std::vector<testing_support::CapturedEntry> entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, helpers::Level::kError);
    EXPECT_EQ(entries[0].message.rfind("Error decoding " + c.record + ": ", 0), 0u)
        << entries[0].message;
    EXPECT_TRUE(entries[0].fields.empty());

    check->Init("logs", "korrin_exporter");
    std::vector<std::string> initialised;
    for (const auto& e : logs.Entries()) {
      if (e.message != "Initialising metric") continue;
      EXPECT_EQ(e.fields.at("type"), c.mtype);
      EXPECT_EQ(e.fields.at("subsystem"), "logs");
      initialised.push_back(e.fields.at("metric"));
    }
    std::vector<std::string> want_metrics;
    for (const Gauge& g : c.gauges) want_metrics.push_back(g.metric);
    EXPECT_EQ(initialised, want_metrics);

    const auto values = check->Values();
    EXPECT_EQ(values.size(), c.gauges.size());
    for (const Gauge& g : c.gauges) {
      SCOPED_TRACE(g.key);
      ASSERT_EQ(values.count(g.key), 1u);
      ASSERT_NE(values.at(g.key), nullptr);
      const std::string full = "korrin_exporter_" + g.metric;
      EXPECT_EQ(helpers::Registry::Default().Find(full), values.at(g.key));
      // number_of_invites has one label fewer than call_events_missed.
      std::vector<std::string> labels = c.labels;
      if (g.key == "number_of_invites") labels.pop_back();
      values.at(g.key)->Set(labels, 1);
      const std::string exposed = helpers::Registry::Default().Expose();
      EXPECT_NE(exposed.find("# HELP " + full + " " + g.help + "\n"), std::string::npos);
    }
  }
}

TEST(LogChecksContract, RunStartsWithRunningTest) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type);
    FakeCommandRunner runner;  // nothing scripted: every command fails to start
    const std::string name = "running-" + c.type;
    auto check =
        c.factory(testing_support::MakeTest(name, c.type, "{duration: 5m, timeFormat: RFC3339}"));
    check->Init("logs", "korrin_exporter");
    LogCapture logs;
    check->Run(std::chrono::system_clock::from_time_t(1767261600) + std::chrono::milliseconds(250));
    const auto entries = logs.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].message, "Running test");
    EXPECT_EQ(entries[0].level, helpers::Level::kDebug);
    const std::map<std::string, std::string> want = {
        {"name", name}, {"type", c.type}, {"tick", "2026-01-01 10:00:00.25 +0000 UTC"}};
    EXPECT_EQ(entries[0].fields, want);
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
