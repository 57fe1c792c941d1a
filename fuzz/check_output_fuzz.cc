// Every check type reading whatever its commands print and its status files hold: pillar
// answers, ps/top/df output, status files, Redis INFO, keepalived and OpenSIPS answers, log
// lines, AWS API answers. Afterwards the families the check writes must still read as valid text
// format.
//
// Input: byte 0 picks the check type (past the table: the host-fact readers), byte 1 marks which
// commands fail (bit k: answer k exits 2; bit 7: answer 0 is killed by a signal), byte 2 picks
// the time layout and the Redis query; the rest, split at 0x1e, are the commands' answers in
// order; the last of them also answers every HTTP request (AWS and Kubernetes API calls). The
// whole rest is also the content of every status file and log the checks read.
//
// Nothing here waits: HTTP is answered in memory (the AWS client's retry back-off does not
// sleep), the AWS credential chain finds static keys in the environment and no shared file of
// this host, and the network checks have no host to dial.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "helpers/gauge_holder.h"
#include "helpers/host_facts.h"
#include "metrics/factories.h"
#include "metrics/host/vpn_check.h"
#include "platform/aws/client.h"
#include "platform/gotime/layout.h"
#include "platform/text/strconv.h"

namespace {

constexpr size_t kSeriesKept = 16;

std::string g_dir;
std::string g_file;
fuzzing::AnswerRunner* g_runner = nullptr;
fuzzing::AnswerHttp* g_http = nullptr;

std::vector<std::string> Types() {
  std::vector<std::string> types;
  for (const auto& [type, factory] : metrics::metricsFactories()) types.push_back(type);
  return types;
}

std::vector<std::string> Formats() {
  std::vector<std::string> formats;
  for (const auto& [name, layout] : metrics::timeFormatMap()) formats.push_back(name);
  formats.emplace_back("NoSuchLayout");
  return formats;
}

// One check object per (type, layout, query), made and initialised on first use.
metrics::Metric* CheckFor(const std::string& type, const std::string& format, bool info) {
  static std::map<std::string, std::unique_ptr<metrics::Metric>> checks;
  const std::string key = type + "/" + format + (info ? "/info" : "/ping");
  auto& check = checks[key];
  if (check) return check.get();
  metrics::Test test;
  test.Name = "fuzz-" + key;
  test.Type = type;
  test.Freq = 60;
  test.Params = YAML::Load(
      "{component: web, processName: nginx, process: nginx, diskName: /data, scriptDir: '" + g_dir +
      "', scriptName: probe.sh, filepath: '" + g_file + "', logName: '" + g_file +
      "', eventLog: '" + g_file + "', grepText: ERROR, duration: 5m, flushDelayInterval: 2s," +
      " timeFormat: " + format +
      ", serviceName: asterisk, pillarattrname: 'features:redis', containername: tovrel," +
      " query: " + (info ? "info" : "ping") +
      ", redisurl: redis.local, remoteserver: 10.0.0.1, searchNode: node1," +
      " discoveryhost: host1, modifiedBefore: 5m, directory: '" + g_dir + "', filetype: log," +
      " kubeconfig: '" + g_dir + "/kubeconfig', annotation: example.com/build}");
  check = metrics::TypedMetric(test);
  if (!check) std::abort();
  check->Init("fuzz", "korrin_exporter");
  return check.get();
}

void HostFacts(const std::vector<std::string>& answers) {
  (void)helpers::QueryPillarValue("network");
  (void)helpers::GetOpensipsMasterIP();
  (void)helpers::GetEnvironmentTag();
  (void)helpers::GetOpensipsRole();
  (void)helpers::GetEC2Metadata("--availability-zone");
  (void)helpers::GetInt(answers[0]);
  (void)helpers::GetFloat(answers[0]);
  const platform::Result<double> d = platform::ParseFloat64(answers[0]);
  if (d.ok() != d.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // In memory when possible: the status file is rewritten on every run.
  g_dir = fuzzing::ScratchDir("fuzz");
  g_file = g_dir + "/status";
  setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", 1);
  setenv("AWS_CONFIG_FILE", (g_dir + "/no-aws-config").c_str(), 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", (g_dir + "/no-aws-credentials").c_str(), 1);
  // kube_annotation lists its pods (the HTTP answers) through this cluster.
  std::ofstream(g_dir + "/kubeconfig")
      << "current-context: c\nclusters: [{name: k, cluster: {server: 'https://127.0.0.1:6443'}}]\n"
         "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
         "users: [{name: u, user: {token: kube-token}}]\n";
  fuzzing::QuietLogs();
  static fuzzing::AnswerRunner runner;
  static fuzzing::AnswerHttp http;
  static helpers::ScopedRunner scope(&runner);
  static helpers::ScopedHttpClient http_scope(&http);
  static helpers::aws::ScopedRetryWait no_wait([](std::chrono::milliseconds) {});
  static metrics::ScopedVpnStatusFilesForTest files({g_file, g_file});
  g_runner = &runner;
  g_http = &http;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::NewInput();
  if (size < 3) return 0;
  static const std::vector<std::string> types = Types();
  static const std::vector<std::string> formats = Formats();
  const std::string payload(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::vector<std::string> texts = fuzzing::SplitOn(payload, '\x1e');
  std::vector<fuzzing::AnswerRunner::Answer> answers;
  for (size_t k = 0; k < texts.size(); ++k) {
    int status = k < 7 && (data[1] >> k & 1) ? 2 : 0;
    if (k == 0 && (data[1] & 0x80)) status = -1;
    answers.push_back({texts[k], status});
  }
  g_runner->Reset(answers);
  g_http->Reset({{texts.back(), 200}});
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out << payload;
  }

  const size_t pick = data[0] % (types.size() + 1);
  if (pick == types.size()) {
    HostFacts(texts);
    return 0;
  }
  metrics::Metric* check =
      CheckFor(types[pick], formats[data[2] % formats.size()], (data[2] & 0x80) != 0);
  check->Run(std::chrono::system_clock::now());
  // The families this check writes, as a scrape shows them.
  std::string body;
  for (const auto& [key, vec] : check->Values()) {
    if (vec != nullptr) vec->Write(body);
  }
  std::string why;
  if (!fuzzing::ReadExposition(body, &why)) {
    std::fprintf(stderr, "unreadable exposition: %s\n", why.c_str());
    std::abort();
  }
  // Series from earlier inputs stay (a later one must still read well beside them), but only a
  // few: left to grow, writing and reading them back took most of each run's time.
  for (const auto& [key, vec] : check->Values()) {
    if (vec != nullptr && vec->SeriesCount() > kSeriesKept) vec->Reset();
  }
  return 0;
}
