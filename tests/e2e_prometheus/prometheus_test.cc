// The shipped alert rules and dashboard against Debian's Prometheus: promtool checks and unit
// tests of the rules, then a real Prometheus scraping the real exporter (the example
// configuration plus checks run through stand-in tools and one against a SIP port nobody
// listens on) inside a private network namespace,
// asked through its HTTP API about the target, the series, the rules and every dashboard query;
// the exporter's health and readiness probes are compared with Prometheus' own.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_peers/peers.h"
#include "platform/process/command_runner.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSource = KORRIN_SOURCE_DIR;
const fs::path kRules = kSource / "contrib/prometheus/korrin-exporter.rules.yml";
const fs::path kRulesTest = kSource / "contrib/prometheus/korrin-exporter.rules.test.yml";
const fs::path kDashboard = kSource / "contrib/grafana/korrin-exporter-dashboard.json";
constexpr const char* kPrometheus = "http://127.0.0.1:9090";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command line with standard error folded into the output.
helpers::CommandResult Shell(const std::string& line) {
  return helpers::ProcessRunner().Run({"/bin/sh", "-c", line + " 2>&1"});
}

bool HaveTool(const std::string& name) {
  return Shell("command -v " + name + " >/dev/null").exit_status == 0;
}

// GET or form POST against the Prometheus API; the parsed answer, or null when there is none.
json Api(const std::string& path, const std::vector<std::string>& form = {}, bool get = true) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "5"};
  if (get && !form.empty()) argv.emplace_back("-G");
  for (const std::string& f : form) {
    argv.emplace_back("--data-urlencode");
    argv.push_back(f);
  }
  argv.push_back(std::string(kPrometheus) + path);
  const helpers::CommandResult r = helpers::ProcessRunner().Run(argv);
  return json::parse(r.output, nullptr, /*allow_exceptions=*/false);
}

json Query(const std::string& expr) { return Api("/api/v1/query", {"query=" + expr}, false); }

// The result vector of a successful instant query, or an empty array.
json Vector(const std::string& expr) {
  const json answer = Query(expr);
  if (answer.is_discarded() || answer.value("status", "") != "success") return json::array();
  return answer["data"]["result"];
}

// A probe's answer: "<status> <content type>\n<body>".
std::string Probe(const std::string& url) {
  const helpers::CommandResult r = helpers::ProcessRunner().Run(
      {"curl", "-sS", "--max-time", "5", "-o", "-", "-w", "\n%{http_code} %{content_type}", url});
  const size_t cut = r.output.rfind('\n');
  if (cut == std::string::npos) return r.output;
  return r.output.substr(cut + 1) + "\n" + r.output.substr(0, cut);
}

TEST(AlertRules, PromtoolChecksThemAndTheirUnitTestsPass) {
  if (!HaveTool("promtool")) GTEST_SKIP() << "promtool is not installed";
  const helpers::CommandResult check = Shell("promtool check rules '" + kRules.string() + "'");
  EXPECT_EQ(check.exit_status, 0) << check.output;
  const helpers::CommandResult unit = Shell("promtool test rules '" + kRulesTest.string() + "'");
  EXPECT_EQ(unit.exit_status, 0) << unit.output;
}

// Grafana's variables replaced by what a query with "All" selected would send.
std::string ExpandVariables(std::string expr) {
  static const std::vector<std::pair<std::regex, std::string>> kVars = {
      {std::regex(R"(\$\{?(subsystem|metric_name)\}?)"), ".*"},
      {std::regex(R"(\$\{?__rate_interval\}?)"), "1m"},
      {std::regex(R"(\$\{?__interval\}?)"), "15s"},
      {std::regex(R"(\$\{?__range\}?)"), "1h"},
  };
  for (const auto& [re, value] : kVars) expr = std::regex_replace(expr, re, value);
  return expr;
}

class PrometheusScrape : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (!HaveTool("prometheus") || !HaveTool("curl")) GTEST_SKIP() << "prometheus or curl missing";
    // This test process (and all it starts) gets its own loopback, so port 2112 is free.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(Shell("ip link set lo up").exit_status, 0);
    ASSERT_FALSE(dir_.path().empty());
  }

  // Stand-ins for the host tools of a database check.
  void WriteStandIns(const fs::path& bin) {
    fs::create_directory(bin);
    peers::WriteFile(bin / "pg_isready", "#!/bin/sh\necho 'db:5432 - accepting connections'\n",
                     true);
    peers::WriteFakeSaltCall(bin, {{"aurora_db", "db.rds.internal"}});
  }

  // The example configuration with a few one-second tests appended to its list.
  std::string WriteConfig() {
    const fs::path status = dir_.path() / "backup.status";
    peers::WriteFile(status, "FAILED\n");
    std::string config = ReadText(kSource / "examples/config.yaml");
    config += R"(  - name: sip-primary
    type: sipsak_check
    freq: 1
    params: {remoteServer: 127.0.0.1, component: lb}
  - name: rds
    type: dbservice_check
    freq: 1
    params: {component: aurora}
  - name: backup-status
    type: read_statusfile
    freq: 1
    params: {filepath: )" +
              status.string() + R"(, component: backup}
  - name: ghost-up
    type: process_check
    freq: 1
    params: {processName: korrin-no-such-process, component: example}
)";
    const fs::path path = dir_.path() / "config.yaml";
    peers::WriteFile(path, config);
    return path.string();
  }

  std::string WritePrometheusConfig() {
    const std::string config = R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - )" + kRules.string() + R"(
scrape_configs:
  - job_name: korrin-exporter
    static_configs:
      - targets: ['127.0.0.1:2112']
  - job_name: prometheus
    static_configs:
      - targets: ['127.0.0.1:9090']
)";
    const fs::path path = dir_.path() / "prometheus.yml";
    peers::WriteFile(path, config);
    return path.string();
  }

  peers::TempDir dir_;
};

TEST_F(PrometheusScrape, TargetSeriesRulesAndDashboardQueries) {
  WriteStandIns(dir_.path() / "bin");
  peers::PathPrefix path(dir_.path() / "bin");
  const std::string config = WriteConfig();
  peers::Server exporter({KORRIN_BINARY, "--config", config}, dir_.path() / "exporter.log");
  peers::Server prometheus({"prometheus", "--config.file=" + WritePrometheusConfig(),
                            "--storage.tsdb.path=" + (dir_.path() / "data").string(),
                            "--web.listen-address=127.0.0.1:9090", "--log.level=warn"},
                           dir_.path() / "prometheus.log");
  // The example's process checks run every 5 s; rules are evaluated every second.
  const bool scraped = prometheus.WaitUntil(
      [] {
        return !Vector(R"(korrin_exporter_process_up{metric_name="init-running"})").empty() &&
               !Vector(R"(korrin_exporter_read_status{metric_name="backup-status"})").empty() &&
               !Vector(R"(korrin_exporter_sipsak_up{metric_name="sip-primary"})").empty() &&
               !Vector("prometheus_target_scrapes_sample_duplicate_timestamp_total").empty() &&
               !Vector(R"(ALERTS{alertname="KorrinStatusFileReportsFailure"})").empty();
      },
      300);
  ASSERT_TRUE(scraped) << ReadText(dir_.path() / "prometheus.log")
                       << ReadText(dir_.path() / "exporter.log");
  ASSERT_TRUE(exporter.Alive());
  // A series is stale for a moment after a missed scrape: read it until it is there (bounded).
  const auto present = [&](const std::string& expr) {
    json v;
    prometheus.WaitUntil([&] { return !(v = Vector(expr)).empty(); }, 50);
    return v;
  };

  // The target is up and scraped without error. On a loaded machine one scrape may miss its
  // one-second time-out, so states are read until they hold (bounded), not once.
  json targets;
  const bool target_up = prometheus.WaitUntil([&] {
    targets = Api("/api/v1/targets");
    if (targets.is_discarded()) return false;
    for (const json& t : targets["data"]["activeTargets"]) {
      if (t["labels"]["job"] == "korrin-exporter") return t["health"] == "up";
    }
    return false;
  });
  EXPECT_TRUE(target_up) << targets.dump();

  // process_up as the example configures it, with the target's labels added.
  const json process_up = present(R"(korrin_exporter_process_up{metric_name="init-running"})");
  ASSERT_EQ(process_up.size(), 1U);
  const std::map<std::string, std::string> labels = process_up[0]["metric"];
  EXPECT_EQ(labels, (std::map<std::string, std::string>{
                        {"__name__", "korrin_exporter_process_up"},
                        {"component", "system"},
                        {"instance", "127.0.0.1:2112"},
                        {"job", "korrin-exporter"},
                        {"metric_name", "init-running"},
                        {"metric_type", "process_check"},
                        {"process_name", "^(systemd|init|bash|sh|tini|dumb-init|sleep)$"},
                        {"subsystem", "example"}}));

  // Nothing answers SIP on the private loopback; the database answers through the stand-ins.
  const json sip = present(R"(korrin_exporter_sipsak_up{metric_name="sip-primary"})");
  ASSERT_EQ(sip.size(), 1U);
  EXPECT_EQ(sip[0]["value"][1], "0");
  EXPECT_EQ(sip[0]["metric"]["remote_server"], "127.0.0.1");
  const json db = present(R"(korrin_exporter_db_status{metric_name="rds"})");
  ASSERT_EQ(db.size(), 1U);
  EXPECT_EQ(db[0]["value"][1], "1");

  // No sample was refused.
  for (const char* counter : {"prometheus_target_scrapes_sample_duplicate_timestamp_total",
                              "prometheus_target_scrapes_sample_out_of_order_total",
                              "prometheus_target_scrapes_sample_out_of_bounds_total",
                              "prometheus_target_scrapes_exceeded_sample_limit_total"}) {
    const json v = present(counter);
    ASSERT_EQ(v.size(), 1U) << counter;
    EXPECT_EQ(v[0]["value"][1], "0") << counter;
  }

  // Every rule evaluates without error on real series; the failing status file and the missing
  // process are pending (their `for` has not passed yet).
  const json rules = Api("/api/v1/rules");
  ASSERT_FALSE(rules.is_discarded());
  int rule_count = 0;
  for (const json& group : rules["data"]["groups"]) {
    for (const json& rule : group["rules"]) {
      ++rule_count;
      EXPECT_EQ(rule["health"], "ok") << rule.dump();
    }
  }
  EXPECT_GT(rule_count, 20);
  // Failures the configuration provokes: a status file reading FAILED, a missing process, SIP
  // without an answer.
  const std::set<std::string> expected = {"KorrinStatusFileReportsFailure backup-status pending",
                                          "KorrinProcessDown ghost-up pending",
                                          "KorrinSipCheckDown sip-primary pending"};
  std::set<std::string> alerting;
  const bool pending = prometheus.WaitUntil([&] {
    const json alerts = Api("/api/v1/alerts");
    if (alerts.is_discarded()) return false;
    alerting.clear();
    for (const json& a : alerts["data"]["alerts"]) {
      alerting.insert(a["labels"]["alertname"].get<std::string>() + " " +
                      a["labels"].value("metric_name", "") + " " + a["state"].get<std::string>());
    }
    return std::includes(alerting.begin(), alerting.end(), expected.begin(), expected.end());
  });
  EXPECT_TRUE(pending) << testing::PrintToString(alerting);
  EXPECT_EQ(alerting.count("KorrinProcessDown init-running pending"), 0U);
  EXPECT_EQ(alerting.count("KorrinDatabaseDown rds pending"), 0U);

  // Every dashboard query runs; variables are filled as with "All" selected.
  const json dashboard = json::parse(ReadText(kDashboard), nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());
  int queries = 0;
  for (const json& panel : dashboard["panels"]) {
    for (const json& target : panel.value("targets", json::array())) {
      const std::string expr = ExpandVariables(target["expr"]);
      const json answer = Query(expr);
      ++queries;
      EXPECT_EQ(answer.value("status", ""), "success") << panel["title"] << ": " << expr << "\n"
                                                       << answer.dump();
    }
  }
  EXPECT_GT(queries, 40);
  // Template variables: label_values(<series selector>, <label>) asks the series API.
  const std::regex label_values(R"(^label_values\((.*), *(\w+)\)$)");
  for (const json& var : dashboard["templating"]["list"]) {
    if (var["type"] != "query") continue;
    std::smatch m;
    const std::string definition = var["definition"];
    ASSERT_TRUE(std::regex_match(definition, m, label_values)) << definition;
    const json answer = Api("/api/v1/series", {"match[]=" + ExpandVariables(m[1].str())});
    ASSERT_EQ(answer.value("status", ""), "success") << definition << answer.dump();
    std::set<std::string> values;
    for (const json& s : answer["data"]) values.insert(s.value(m[2].str(), ""));
    EXPECT_TRUE(values.count(m[2] == "subsystem" ? "example" : "init-running") == 1)
        << definition << " " << testing::PrintToString(values);
  }
  // The health and readiness probes answer as Prometheus' own do, with the exporter's name.
  for (const char* probe : {"/-/healthy", "/-/ready"}) {
    std::string own = Probe(std::string(kPrometheus) + probe);
    const size_t name = own.find("Prometheus Server");
    ASSERT_NE(name, std::string::npos) << own;
    own.replace(name, std::strlen("Prometheus Server"), "korrin-exporter");
    EXPECT_EQ(Probe(std::string("http://127.0.0.1:2112") + probe), own) << probe;
  }
  // Every gauge family the exporter published has a place on the dashboard.
  const std::string dashboard_text = dashboard.dump();
  for (const json& name : Api("/api/v1/label/__name__/values")["data"]) {
    const std::string n = name;
    if (n.rfind("korrin_exporter_", 0) != 0) continue;
    EXPECT_NE(dashboard_text.find(n), std::string::npos) << n << " is not on the dashboard";
  }
}

}  // namespace
