// Dashboards and alert rules select series by family name, type and label names, and show the
// help text. Every family the exporter can expose, the checks' and its own, is pinned in
// tests/data/families.golden, so a change to any of them shows as one diff. After a deliberate
// change, rewrite the file and review its diff:
//   KORRIN_UPDATE_GOLDEN=1 build/metrics_tests --gtest_filter='ExposedFamilies.*'
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/http_server.h"
#include "exporter/self_metrics.h"
#include "metrics/factories.h"
#include "platform/log/log.h"
#include "platform/prom/process_collector.h"
#include "platform/prom/registry.h"
#include "support/fakes.h"

namespace {

using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::StartedCheck;

constexpr char kNamespace[] = "korrin_exporter";
constexpr char kGolden[] = KORRIN_TESTDATA "/families.golden";

struct Family {
  std::string type;
  std::string help;
  std::vector<std::string> labels;    // in the order values are given, else as a scrape shows them
  std::vector<std::string> constant;  // labels every series of the family carries alike
  std::set<std::string> from;         // the check types creating it, or "exporter"
};

// Starts one test of a check type and returns the names of the families its Init created or
// fetched, as its registration entries name them.
std::set<std::string> StartOneOf(const std::string& type) {
  // Without a kubeconfig the client would look for the in-cluster account on this host.
  const std::string params =
      type == "kube_annotation" ? "{kubeconfig: '" KORRIN_TESTDATA "/k8s/absent'}" : "";
  LogCapture logs;
  auto check = StartedCheck(MakeTest("golden-" + type, type, params));
  std::set<std::string> names;
  for (const auto& entry : logs.Entries()) {
    if (entry.message == "Initialising metric") {
      names.insert(std::string(kNamespace) + "_" + entry.fields.at("metric"));
    }
  }
  return names;
}

// Registers the exporter's own families as start-up does, with one test that has run, so every
// family has a series to show. They live as long as the process, as in the exporter.
void StartTheExportersOwnFamilies() {
  LogCapture logs;
  helpers::RegisterProcessCollector(helpers::Registry::Default());
  exporter::RegisterHandlerMetrics();
  helpers::RegisterLogEntriesDropped("hosts", kNamespace);
  auto* self = new exporter::SelfMetrics("hosts", kNamespace);
  self->ReloadResult(true, std::chrono::system_clock::now());
  exporter::SelfMetrics::RegisterPool(kNamespace, [] { return size_t{1}; });
  auto* record = new exporter::TestRecord(self, MakeTest("golden", "process_check", ""));
  record->RunFinished(std::chrono::system_clock::now(), std::chrono::milliseconds(5), false);
}

// The label names of a series line ("name{a=\"1\",b=\"2\"} 1"), in order.
std::vector<std::string> LabelNames(const std::string& line) {
  std::vector<std::string> names;
  size_t at = line.find('{');
  if (at == std::string::npos || line.find(' ') < at) return names;
  while (at < line.size() && line[at] != '}') {
    const size_t eq = line.find('=', at + 1);
    names.push_back(line.substr(at + 1, eq - at - 1));
    at = eq + 2;  // past ="
    while (at < line.size() && line[at] != '"') at += line[at] == '\\' ? 2 : 1;
    ++at;  // past the closing quote, onto ',' or '}'
  }
  return names;
}

// HELP, TYPE and the first series' label names (sorted, as written) of every family in an
// exposition.
std::map<std::string, Family> FamiliesIn(const std::string& exposition) {
  std::map<std::string, Family> families;
  std::istringstream in(exposition);
  std::string line;
  std::string current;
  bool labels_read = true;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      const size_t end = line.find(' ', 7);
      current = line.substr(7, end - 7);
      families[current].help = end == std::string::npos ? "" : line.substr(end + 1);
      labels_read = false;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      families[current].type = line.substr(line.rfind(' ') + 1);
    } else if (!labels_read) {
      families[current].labels = LabelNames(line);
      labels_read = true;
    }
  }
  return families;
}

std::string Render(const std::map<std::string, Family>& families) {
  std::string out =
      "# Every family the exporter can expose: its type, help text as exposed, label names (in\n"
      "# the order the code gives their values), constant labels, and what creates it. Written\n"
      "# by tests/metrics/families_test.cc; after a deliberate change rewrite it with\n"
      "#   KORRIN_UPDATE_GOLDEN=1 build/metrics_tests --gtest_filter='ExposedFamilies.*'\n";
  for (const auto& [name, f] : families) {
    out += "\n" + name + "\n  type: " + f.type + "\n  help: \"" + f.help + "\"\n  labels:";
    for (const std::string& label : f.labels) out += " " + label;
    if (f.labels.empty()) out += " (none)";
    if (!f.constant.empty()) out += "\n  constant labels:";
    for (const std::string& label : f.constant) out += " " + label;
    out += "\n  from:";
    for (const std::string& from : f.from) out += " " + from;
    out += "\n";
  }
  return out;
}

TEST(ExposedFamilies, MatchTheGoldenFile) {
  std::map<std::string, std::set<std::string>> creators;  // family -> check types
  for (const auto& [type, factory] : metrics::metricsFactories()) {
    const std::set<std::string> names = StartOneOf(type);
    EXPECT_FALSE(names.empty()) << type << " registers no family";
    for (const std::string& name : names) {
      helpers::GaugeVec* vec = helpers::Registry::Default().Find(name);
      ASSERT_NE(vec, nullptr) << type << " registers " << name << " under another name";
      vec->Set(std::vector<std::string>(vec->Labels().size(), "golden"), 1);
      creators[name].insert(type);
    }
  }
  static const bool kOwnFamiliesStarted = (StartTheExportersOwnFamilies(), true);
  (void)kOwnFamiliesStarted;  // once per process, as start-up registers them

  std::map<std::string, Family> families = FamiliesIn(helpers::Registry::Default().Expose());
  for (auto& [name, f] : families) {
    const auto it = creators.find(name);
    f.from = it == creators.end() ? std::set<std::string>{"exporter"} : it->second;
    // A vector's labels in the order its series are given; the others the scrape shows are the
    // constant ones.
    if (const helpers::GaugeVec* vec = helpers::Registry::Default().Find(name)) {
      const std::set<std::string> declared(vec->Labels().begin(), vec->Labels().end());
      for (const std::string& label : f.labels) {
        if (declared.count(label) == 0) f.constant.push_back(label);
      }
      f.labels = vec->Labels();
    }
  }
  for (const auto& [name, types] : creators) EXPECT_EQ(families.count(name), 1u) << name;
  const std::string actual = Render(families);

  if (std::getenv("KORRIN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGolden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "rewrote " << kGolden;
  }
  std::ifstream file(kGolden, std::ios::binary);
  ASSERT_TRUE(file.good()) << "missing " << kGolden;
  std::stringstream golden;
  golden << file.rdbuf();
  EXPECT_EQ(golden.str(), actual)
      << "A family changed. If that is meant, rewrite the golden file with "
         "KORRIN_UPDATE_GOLDEN=1 build/metrics_tests --gtest_filter='ExposedFamilies.*'";
}

}  // namespace
