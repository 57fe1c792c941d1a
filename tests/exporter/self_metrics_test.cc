#include "exporter/self_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exporter/command.h"
#include "exporter/status_page.h"
#include "platform/aws/config.h"
#include "platform/aws/ec2.h"
#include "platform/process/command_runner.h"
#include "support/aws_fakes.h"
#include "support/bounded_call.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

// A check whose run takes a given time and, when asked, behaves like a command stopped at the
// run's deadline (what the command runner does inside a ScopedCommandDeadline).
class ScriptedCheck final : public metrics::Metric {
 public:
  void Init(const std::string&, const std::string&) override {}
  void Run(metrics::TickerTime) override {
    const auto* deadline = helpers::ScopedCommandDeadline::Current();
    if (deadline != nullptr) last_deadline = deadline->deadline();
    had_deadline = deadline != nullptr;
    std::this_thread::sleep_for(hold);
    if (hit_deadline && deadline != nullptr) deadline->MarkExpired();
    ++runs;
  }
  std::map<std::string, helpers::GaugeVec*> Values() const override { return {}; }
  std::chrono::milliseconds hold{0};
  bool hit_deadline = false;
  std::atomic<bool> had_deadline{false};
  std::chrono::steady_clock::time_point last_deadline;
  std::atomic<int> runs{0};
};

// A check that publishes into vectors the test gives it.
class VectorCheck final : public metrics::Metric {
 public:
  void Init(const std::string&, const std::string&) override {}
  void Run(metrics::TickerTime) override {}
  std::map<std::string, helpers::GaugeVec*> Values() const override { return vectors; }
  std::map<std::string, helpers::GaugeVec*> vectors;
};

metrics::Test MakeTestEntry(const std::string& name, int64_t timeout = 0) {
  metrics::Test t;
  t.Name = name;
  t.Type = "process_check";
  t.Freq = 60;
  t.Timeout = timeout;
  return t;
}

class SelfMetricsTest : public ::testing::Test {
 protected:
  // What a scrape shows for the test's series of korrin_exporter_test_<family>.
  std::optional<double> Value(const std::string& family, const std::string& name) {
    return testing_support::ExposedValue(
        registry_.Expose(), "korrin_exporter_test_" + family + "{metric_name=\"" + name +
                                "\",metric_type=\"process_check\",subsystem=\"hosts\"} ");
  }
  helpers::Registry registry_;
  SelfMetrics self_{"hosts", "korrin_exporter", registry_};
};

TEST_F(SelfMetricsTest, FastRunSlowRunAndTimedOutRun) {
  auto fast = std::make_shared<ScriptedCheck>();
  auto slow = std::make_shared<ScriptedCheck>();
  auto hung = std::make_shared<ScriptedCheck>();
  slow->hold = 200ms;
  hung->hit_deadline = true;
  const metrics::Test fast_test = MakeTestEntry("fast");
  const metrics::Test slow_test = MakeTestEntry("slow");
  const metrics::Test hung_test = MakeTestEntry("hung", 7);
  auto fast_rec = std::make_shared<TestRecord>(&self_, fast_test, fast);
  auto slow_rec = std::make_shared<TestRecord>(&self_, slow_test, slow);
  auto hung_rec = std::make_shared<TestRecord>(&self_, hung_test, hung);
  // Counters exist at 0 before any run; the last-run families do not.
  EXPECT_EQ(Value("runs_total", "fast"), 0);
  EXPECT_EQ(Value("timeouts_total", "fast"), 0);
  EXPECT_EQ(Value("last_run_timestamp_seconds", "fast"), std::nullopt);

  const auto before = std::chrono::system_clock::now();
  MakeRun(fast_rec)({});
  EXPECT_EQ(Value("runs_total", "fast"), 1);
  EXPECT_EQ(Value("timeouts_total", "fast"), 0);
  EXPECT_FALSE(fast->had_deadline);  // no timeout key: no deadline
  const double started = *Value("last_run_timestamp_seconds", "fast");
  EXPECT_GE(started, std::chrono::duration<double>(before.time_since_epoch()).count() - 1e-3);
  EXPECT_GE(*Value("last_run_duration_seconds", "fast"), 0);

  const auto hung_start = std::chrono::steady_clock::now();
  MakeRun(hung_rec)({});
  ASSERT_TRUE(hung->had_deadline);
  EXPECT_GE(hung->last_deadline, hung_start + 7s);
  EXPECT_LE(hung->last_deadline, std::chrono::steady_clock::now() + 7s);
  EXPECT_EQ(Value("timeouts_total", "hung"), 1);
  EXPECT_EQ(Value("runs_total", "hung"), 1);

  {
    Scheduler s;
    Scheduler::TaskPlan plan;
    plan.name = "slow";
    plan.period = 30ms;
    plan.run = MakeRun(slow_rec);
    plan.dropped = [slow_rec](uint64_t n) { slow_rec->TicksDropped(n); };
    s.Add(std::move(plan));
    for (int i = 0; i < 500 && slow->runs < 2; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(Value("runs_total", "slow").value_or(0), 2);
  EXPECT_GE(Value("ticks_dropped_total", "slow").value_or(0), 1);
  EXPECT_GE(Value("last_run_duration_seconds", "slow").value_or(0), 0.2);
  EXPECT_EQ(Value("ticks_dropped_total", "fast"), 0);

  const TestStatus status = slow_rec->Status();
  EXPECT_EQ(status.name, "slow");
  EXPECT_GE(status.runs, 2u);
  EXPECT_GE(status.dropped, 1u);
  EXPECT_TRUE(status.last_run.has_value());

  // Detached: series gone, later runs write nothing.
  hung_rec->Detach();
  EXPECT_EQ(Value("runs_total", "hung"), std::nullopt);
  MakeRun(hung_rec)({});
  EXPECT_EQ(Value("runs_total", "hung"), std::nullopt);
  EXPECT_EQ(Value("runs_total", "fast"), 1);
}

// A check that reads EC2 through the AWS client and logs a failed call, as the AWS checks do.
class VpnCallCheck final : public metrics::Metric {
 public:
  void Init(const std::string&, const std::string&) override {}
  void Run(metrics::TickerTime) override {
    const platform::Result<helpers::aws::Config> config =
        helpers::aws::LoadDefaultConfig("eu-west-1");
    if (!config) return;
    const auto r = helpers::aws::Ec2Client(*config).DescribeVpnConnections({});
    if (!r) helpers::Logobj().Error("Error retrieving vpn connections: " + r.error());
  }
  std::map<std::string, helpers::GaugeVec*> Values() const override { return {}; }
};

// A run whose API calls meet a server that accepts and never answers ends by its test's
// `timeout` (2 s here), not by the clients' own bounds (30 s for AWS, 120 s for Kubernetes),
// counts as a timeout as a command stopped at its deadline does, and logs the failure a call
// that timed out always logged.
TEST_F(SelfMetricsTest, ApiRunsEndAtTheirTimeoutAndCountAsTimeouts) {
  const testing_support::SilentListener silent;
  const std::string port = std::to_string(silent.port());
  testing_support::TempDir dir;
  const std::string kubeconfig = dir.Write(
      "kubeconfig",
      "apiVersion: v1\nkind: Config\ncurrent-context: t\nclusters:\n- name: c\n  cluster:\n"
      "    server: https://127.0.0.1:" +
          port +
          "\n    insecure-skip-tls-verify: true\ncontexts:\n- name: t\n"
          "  context: {cluster: c, user: u}\nusers:\n- name: u\n  user: {token: run-token}\n");
  const testing_support::ScopedAwsEnv env({{"AWS_ACCESS_KEY_ID", "AKIDRUNTIMEOUT"},
                                           {"AWS_SECRET_ACCESS_KEY", "run-timeout-secret"},
                                           {"AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:" + port}});
  metrics::Test kube = testing_support::MakeTest(
      "pods", "kube_annotation", "{kubeconfig: " + kubeconfig + ", annotation: example.com/x}");
  kube.Timeout = 2;
  metrics::Test vpn = MakeTestEntry("vpn", 2);
  struct Case {
    const char* name;
    metrics::Test test;
    std::shared_ptr<metrics::Metric> check;
    std::string logged;  // the failure entry's message
    std::string error;   // how its error starts
  };
  const std::vector<Case> cases = {
      {"kubernetes", kube, std::shared_ptr<metrics::Metric>(testing_support::StartedCheck(kube)),
       "Error running test", "Get \"https://127.0.0.1:" + port + "/api/v1/pods\": "},
      {"aws", vpn, std::make_shared<VpnCallCheck>(),
       "Error retrieving vpn connections: operation error EC2: DescribeVpnConnections, the call "
       "took longer than 30000 ms, request send failed, ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::LogCapture logs;
    auto record = std::make_shared<TestRecord>(&self_, c.test, c.check);
    EXPECT_TRUE(testing_support::EndsWithin(7s, [&] { MakeRun(record)({}); }));
    const std::string series = "{metric_name=\"" + c.test.Name + "\",metric_type=\"" + c.test.Type +
                               "\",subsystem=\"hosts\"} ";
    const std::string text = registry_.Expose();
    EXPECT_EQ(testing_support::ExposedValue(text, "korrin_exporter_test_runs_total" + series), 1);
    EXPECT_EQ(testing_support::ExposedValue(text, "korrin_exporter_test_timeouts_total" + series),
              1);
    bool logged = false;
    for (const testing_support::CapturedEntry& e : logs.Entries()) {
      if (e.level != helpers::Level::kError || e.message.rfind(c.logged, 0) != 0) continue;
      logged = true;
      EXPECT_EQ(e.fields.count("err") != 0 ? e.fields.at("err").rfind(c.error, 0) : 0, 0U)
          << e.line;
    }
    EXPECT_TRUE(logged);
  }
}

// The last-run families show each run's own start and duration as the text format spells
// seconds, also when scrapes come between runs and when two runs took the same time.
TEST_F(SelfMetricsTest, LastRunFamiliesFollowEveryRun) {
  TestRecord rec(&self_, MakeTestEntry("web"));
  const auto shown = [this](const std::string& family) {
    const std::string text = registry_.Expose();
    const std::string prefix = "korrin_exporter_test_" + family +
                               "{metric_name=\"web\",metric_type=\"process_check\","
                               "subsystem=\"hosts\"} ";
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return std::string("(none)");
    const size_t from = at + prefix.size();
    return text.substr(from, text.find('\n', from) - from);
  };
  struct Run {
    int64_t start_ns;
    int64_t took_ns;
    std::string start;
    std::string took;
  };
  const std::vector<Run> runs = {
      {1765978000500000000, 15300, "1.7659780005e+09", "1.53e-05"},
      {1765978032000000000, 2500000000, "1.765978032e+09", "2.5"},
      {1765978064500000000, 2500000000, "1.7659780645e+09", "2.5"},
      {1765978096000000000, 123000, "1.765978096e+09", "0.000123"},
      {1765978128000000000, 1000000000, "1.765978128e+09", "1"},
  };
  EXPECT_EQ(shown("last_run_timestamp_seconds"), "(none)");
  for (const Run& r : runs) {
    SCOPED_TRACE(r.start);
    const std::chrono::system_clock::time_point start(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(r.start_ns)));
    rec.RunFinished(start, std::chrono::nanoseconds(r.took_ns), false);
    for (int scrape = 0; scrape < 2; ++scrape) {
      EXPECT_EQ(shown("last_run_timestamp_seconds"), r.start);
      EXPECT_EQ(shown("last_run_duration_seconds"), r.took);
    }
  }
}

TEST_F(SelfMetricsTest, FamiliesAndBuildInfoInTheExposition) {
  TestRecord rec(&self_, MakeTestEntry("web-up"));
  self_.ReloadResult(false, std::chrono::system_clock::time_point{});
  const std::string text = registry_.Expose();
  for (const char* line : {
           "korrin_exporter_test_runs_total{metric_name=\"web-up\",metric_type=\"process_check\","
           "subsystem=\"hosts\"} 0\n",
           "# TYPE korrin_exporter_test_runs_total counter\n",
           "# TYPE korrin_exporter_test_ticks_dropped_total counter\n",
           "# TYPE korrin_exporter_test_timeouts_total counter\n",
           "korrin_exporter_config_last_reload_successful 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("korrin_exporter_build_info{revision=\"" + BuildRevision() +
                      "\",version=\"1.0.9\"} 1\n"),
            std::string::npos)
      << text;
}

// The per-test families are written from the records at scrape time; they must read exactly as a
// vector holding the same series would: sorted by name then type whatever order the tests
// started in, names that need escaping or UTF-8 repair written alike, one series for two records
// of one name and type, and a gzip cut every kSeriesPerCut series.
TEST(PerTestFamilies, ReadAsAVectorOfTheSameSeriesWould) {
  helpers::Registry registry;
  SelfMetrics self("hosts\xff", "ns", registry);
  helpers::GaugeVec reference("ns_test_runs_total", "Runs of the test that finished.",
                              {{"subsystem", "hosts\xff"}}, {"metric_name", "metric_type"},
                              helpers::GaugeVec::Kind::kCounter);
  std::vector<std::unique_ptr<TestRecord>> records;
  const auto add = [&](const std::string& name, const std::string& type, int runs) {
    metrics::Test test = MakeTestEntry(name);
    test.Type = type;
    records.push_back(std::make_unique<TestRecord>(&self, test));
    for (int i = 0; i < runs; ++i) {
      records.back()->RunFinished(std::chrono::system_clock::now(), 1ms, false);
    }
    if (reference.Get({name, type}) == std::nullopt) reference.Set({name, type}, runs);
  };
  for (int i = 139; i >= 0; --i) add("t" + std::to_string(i), "file_dir_exist", i % 3);
  add("quote\"back\\slash\nline", "process_check", 1);
  add("bad\xff\xfe", "process_check", 2);
  add("bad\xef\xbf\xbd\xef\xbf\xbd", "process_check", 2);  // the same once repaired
  add("a", "z", 0);
  add("a", "b", 4);
  add("a", "b", 5);  // the same name and type again: the first record stands

  std::string text;
  std::vector<size_t> cuts;
  registry.ExposeTo(text, &cuts);
  std::string expected;
  std::vector<size_t> expected_cuts;
  reference.Write(expected, &expected_cuts);
  const size_t at = text.find("# HELP ns_test_runs_total ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(at, expected.size()), expected);
  std::vector<size_t> family_cuts;
  for (size_t cut : cuts) {
    if (cut > at && cut <= at + expected.size() &&
        (family_cuts.empty() || family_cuts.back() != cut - at)) {
      family_cuts.push_back(cut - at);
    }
  }
  expected_cuts.erase(std::unique(expected_cuts.begin(), expected_cuts.end()), expected_cuts.end());
  EXPECT_EQ(family_cuts, expected_cuts);

  // Removed tests leave no line; a family whose tests never ran has no header either.
  records.clear();
  EXPECT_EQ(registry.Expose().find("ns_test_"), std::string::npos) << registry.Expose();
}

// A scrape reads every record once: a run that finishes while the scrape is between the
// per-test families shows in none of them, and in all of them at the next scrape.
TEST(PerTestFamilies, OneScrapeShowsOneInstantOfEveryTest) {
  helpers::Registry registry;
  SelfMetrics self("hosts", "ns", registry);
  TestRecord rec(&self, MakeTestEntry("web"));
  int64_t start_s = 1765978000;
  // Sorts between ns_test_last_run_timestamp_seconds and ns_test_runs_total.
  ASSERT_TRUE(registry
                  .RegisterDynamic({"ns_test_m",
                                    [&](std::string&, std::vector<size_t>*) {
                                      rec.RunFinished(std::chrono::system_clock::from_time_t(
                                                          static_cast<time_t>(start_s++)),
                                                      2s, false);
                                    }})
                  .ok());
  const auto shown = [](const std::string& text, const std::string& family) {
    return testing_support::ExposedValue(
        text, "ns_test_" + family +
                  "{metric_name=\"web\",metric_type=\"process_check\",subsystem=\"hosts\"} ");
  };
  const std::string first = registry.Expose();
  EXPECT_EQ(shown(first, "last_run_timestamp_seconds"), std::nullopt) << first;
  EXPECT_EQ(shown(first, "runs_total"), 0) << first;
  for (int scrape = 1; scrape <= 3; ++scrape) {
    const std::string text = registry.Expose();
    EXPECT_EQ(shown(text, "last_run_timestamp_seconds"), 1765978000 + scrape - 1) << text;
    EXPECT_EQ(shown(text, "last_run_duration_seconds"), 2) << text;
    EXPECT_EQ(shown(text, "runs_total"), scrape) << text;
  }
}

// Tests a and b in a table whose error entries a hook keeps while the fixture lives.
class LastErrorHookTest : public ::testing::Test {
 protected:
  LastErrorHookTest() {
    table_.Set({a_, b_});
    helpers::Logobj().AddHook(hook_);
  }
  ~LastErrorHookTest() override { helpers::Logobj().RemoveHook(hook_); }
  // The rows' last errors, a's then b's.
  std::vector<std::string> LastErrors() const {
    const auto rows = table_.Statuses();
    return {rows.at(0).last_error, rows.at(1).last_error};
  }

  testing_support::LogCapture logs_;
  helpers::Registry registry_;
  SelfMetrics self_{"hosts", "ns", registry_};
  TestTable table_;
  std::shared_ptr<TestRecord> a_ = std::make_shared<TestRecord>(&self_, MakeTestEntry("a"));
  std::shared_ptr<TestRecord> b_ = std::make_shared<TestRecord>(&self_, MakeTestEntry("b"));
  std::shared_ptr<LastErrorHook> hook_ = std::make_shared<LastErrorHook>(&table_);
};

// The last error-level entry carrying a test's name is kept for its row; other entries are not.
TEST_F(LastErrorHookTest, KeepsEachTestsLastErrorEntry) {
  helpers::Logobj().Error("first", {{"name", "a"}});
  helpers::Logobj().Error("Script returned error", {{"name", "a"}, {"err", "exit status 3"}});
  helpers::Logobj().Warn("only a warning", {{"name", "b"}});
  helpers::Logobj().Error("not a test", {{"name", "zzz"}});
  EXPECT_EQ(LastErrors(),
            (std::vector<std::string>{
                "level=error msg=\"Script returned error\" err=\"exit status 3\" name=a", ""}));
}

// An error entry that names no test, logged while a test runs (the command helpers' "Unable to
// execute command" for a script that cannot start), is that test's last error; outside any run
// such an entry belongs to no row.
TEST_F(LastErrorHookTest, AnEntryNamingNoTestBelongsToTheRunningTest) {
  {
    const RunningTestScope running(b_.get());
    helpers::Logobj().Error("Unable to execute command",
                            {{"command", "python /opt/x.py"}, {"exitCode", 127}});
    EXPECT_EQ(LastErrors(),
              (std::vector<std::string>{"",
                                        "level=error msg=\"Unable to execute command\" "
                                        "command=\"python /opt/x.py\" exitCode=127"}));
    helpers::Logobj().Error("Pod not found", {{"name", "web-1"}});  // a pod's name, no test's
    helpers::Logobj().Error("first", {{"name", "a"}});              // another test's entry
    EXPECT_EQ(LastErrors(), (std::vector<std::string>{"level=error msg=first name=a",
                                                      "level=error msg=\"Pod not found\" "
                                                      "name=web-1"}));
  }
  helpers::Logobj().Error("Unable to execute command", {{"command", "outside any run"}});
  EXPECT_EQ(LastErrors()[1], "level=error msg=\"Pod not found\" name=web-1");
}

// A row's series are read from the check's own vectors when the page asks: only those carrying
// the test's name, each vector once, with the values they hold at that moment, in the
// exposition's escaped form without the labels the row shows.
TEST(TestTableStatuses, SeriesAreTheChecksOwnReadWhenAsked) {
  helpers::Registry registry;
  SelfMetrics self("hosts", "ns", registry);
  helpers::GaugeVec up("ns_process_up", "Up.", {{"subsystem", "hosts"}},
                       {"metric_name", "metric_type", "process_name"});
  helpers::GaugeVec age("ns_age", "Age.", {}, {"metric_name", "metric_type"});
  auto check = std::make_shared<VectorCheck>();
  check->vectors = {{"up", &up}, {"again", &up}, {"age", &age}};
  TestTable table;
  table.Set({std::make_shared<TestRecord>(&self, MakeTestEntry("we\"b"), check),
             std::make_shared<TestRecord>(&self, MakeTestEntry("idle"), check)});
  EXPECT_TRUE(table.Statuses().at(0).series.empty());
  up.Set({"we\"b", "process_check", "ng\\inx"}, 1);
  up.Set({"db", "process_check", "postgres"}, 0);
  age.Set({"we\"b", "process_check"}, 0.5);
  const auto lines = [&] {
    std::vector<std::string> out;
    const std::vector<TestStatus> rows = table.Statuses();
    for (const SeriesRow& s : rows.at(0).series) {
      out.push_back(s.family + "|" + s.labels + "|" + s.value);
    }
    return out;
  };
  EXPECT_EQ(lines(), (std::vector<std::string>{"ns_age||0.5",
                                               "ns_process_up|process_name=\"ng\\\\inx\"|1"}));
  up.Set({"we\"b", "process_check", "ng\\inx"}, 0);
  EXPECT_EQ(lines().at(1), "ns_process_up|process_name=\"ng\\\\inx\"|0");
  EXPECT_TRUE(table.Statuses().at(1).series.empty());
}

TEST(StatusPage, OneEscapedRowPerTestAndALinkToMetrics) {
  TestStatus ran;
  ran.name = "web<up>";
  ran.type = "process_check";
  ran.freq = 60;
  ran.timeout = 10;
  ran.last_run = std::chrono::system_clock::time_point(std::chrono::seconds(1797318470));
  ran.last_duration = 0.25;
  ran.runs = 3;
  ran.dropped = 1;
  ran.timeouts = 2;
  ran.last_error = "level=error msg=\"<script>alert('x')</script>\" name=a&b";
  ran.series = {{"ns_process_up", "process_name=\"a\\\"b\\n<c\"", "1"}, {"ns_up_ratio", "", "0.5"}};
  TestStatus never;
  never.name = "slow";
  never.type = "file_count";
  never.freq = 3600;
  const std::string page =
      RenderStatusPage({ran, never}, std::chrono::system_clock::time_point(1797318480s));
  EXPECT_NE(page.find("<a href=\"/metrics\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            std::string::npos);
  // Each cell carries its heading for narrow screens; the series are written as a scrape shows
  // them, without the name and type the row already gives.
  EXPECT_NE(page.find("<tr><td data-label=\"Name\">web&lt;up&gt;</td>"
                      "<td data-label=\"Type\">process_check</td>"
                      "<td data-label=\"Period\">60s (timeout 10s)</td>"
                      "<td class=\"time\" data-label=\"Last run\">2026-12-15T07:07:50Z</td>"
                      "<td data-label=\"Last duration\">0.250s</td><td data-label=\"Runs\">3</td>"
                      "<td data-label=\"Dropped ticks\">1</td><td data-label=\"Timeouts\">2</td>"
                      "<td class=\"series\" data-label=\"Series\">"
                      "<div>ns_process_up{process_name=&quot;a\\&quot;b\\n&lt;c&quot;} 1</div>"
                      "<div>ns_up_ratio 0.5</div></td>"
                      "<td class=\"err\" data-label=\"Last error\">level=error "
                      "msg=&quot;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot; name=a&amp;b"
                      "</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td data-label=\"Name\">slow</td><td data-label=\"Type\">file_count</td>"
                      "<td data-label=\"Period\">3600s</td>"
                      "<td class=\"time\" data-label=\"Last run\">never</td>"
                      "<td data-label=\"Last duration\"></td><td data-label=\"Runs\">0</td>"
                      "<td data-label=\"Dropped ticks\">0</td><td data-label=\"Timeouts\">0</td>"
                      "<td class=\"series\" data-label=\"Series\"></td>"
                      "<td class=\"err\" data-label=\"Last error\"></td></tr>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
}

}  // namespace
}  // namespace exporter
