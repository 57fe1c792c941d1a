// What the Kubernetes client reads from outside: kubeconfig files, the ExecCredential a
// credential plugin prints, and the API server's pod lists (pages followed through "continue"
// tokens) and error bodies. Nothing may crash, and no credential may reach an error text.
//
// Input: byte 0 picks the reader:
//   0  the rest is a kubeconfig file (its directory holds a readable "ca.crt" and "token");
//      settings that load are also used for one pod listing;
//   1  pod listing with a static token: the rest, split at 0x1e, are the answers to the
//      requests in order; byte 1 picks the first answer's status;
//   2  pod listing through an exec plugin: the first piece is what the plugin prints (byte 1 bit
//      7: it fails instead), the others are the API answers; byte 1 also picks the plugin's API
//      version and whether it is given the cluster info. Listed twice, so the cached credential
//      is used or renewed.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/kube/kube_client.h"
#include "platform/kube/kube_config.h"

namespace {

std::string g_dir;
fuzzing::AnswerRunner* g_runner = nullptr;
fuzzing::AnswerHttp* g_http = nullptr;

constexpr long kStatuses[] = {200, 200, 200, 401, 403, 404, 500, 503};  // NOLINT

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<fuzzing::AnswerHttp::Answer> HttpAnswers(const std::vector<std::string>& pieces,
                                                     size_t from, uint8_t status_pick) {
  std::vector<fuzzing::AnswerHttp::Answer> answers;
  for (size_t k = from; k < pieces.size(); ++k) answers.push_back({pieces[k], 200});
  if (!answers.empty()) answers[0].status = kStatuses[status_pick % std::size(kStatuses)];
  return answers;
}

// A secret long enough, and free of brackets, cannot appear in a redacted text by chance of the
// "[redacted]" marker itself.
void MustNotHold(const std::string& text, const std::string& secret) {
  if (secret.size() < 9 || secret.find_first_of("[]") != std::string::npos) return;
  if (text.find(secret) != std::string::npos) {
    std::fprintf(stderr, "credential in an error text: %s\n", text.c_str());
    std::abort();
  }
}

void ListPods(helpers::KubeSettings settings, int times) {
  const std::string token = settings.token;
  const std::string password = settings.password;
  const std::string key = settings.tls.key_data;
  platform::Result<std::unique_ptr<helpers::KubeClient>> made =
      helpers::NewKubeClient(std::move(settings));
  if (!made) {
    if (made.error().empty()) std::abort();
    return;
  }
  for (int i = 0; i < times; ++i) {
    const platform::Result<std::vector<helpers::Pod>> r = (*made)->ListPods(i == 0 ? "" : "media");
    if (r.ok() != r.error().empty()) std::abort();
    for (const std::string& secret : {token, password, key}) MustNotHold(r.error(), secret);
  }
}

void Kubeconfig(const std::string& text) {
  const std::string path = g_dir + "/kubeconfig";
  WriteFile(path, text);
  const platform::Result<helpers::LoadedKubeSettings> r = helpers::KubeconfigSettings(path);
  if (r.ok() == !r.error().empty()) std::abort();
  if (!r) return;
  g_runner->Reset({{R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})"}});
  g_http->Reset({{R"({"items":[]})"}});
  ListPods(r->settings, 1);
}

helpers::KubeSettings Cluster() {
  helpers::KubeSettings s;
  s.server = "https://127.0.0.1:6443";
  s.tls.ca_data = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  return s;
}

void StaticToken(uint8_t flags, const std::vector<std::string>& pieces) {
  g_http->Reset(HttpAnswers(pieces, 0, flags));
  helpers::KubeSettings s = Cluster();
  s.token = "static-token-0123456789";
  ListPods(s, 1);
}

void ExecPlugin(uint8_t flags, const std::vector<std::string>& pieces) {
  g_runner->Reset({{pieces[0], (flags & 0x80) != 0 ? 1 : 0}});
  g_http->Reset(HttpAnswers(pieces, 1, flags >> 3));
  helpers::KubeSettings s = Cluster();
  helpers::KubeExecConfig exec;
  exec.api_version =
      (flags & 1) != 0 ? "client.authentication.k8s.io/v1beta1" : "client.authentication.k8s.io/v1";
  exec.command = "credential-plugin";
  exec.args = {"token"};
  exec.env = {{"CLUSTER", "prod"}};
  exec.provide_cluster_info = (flags & 2) != 0;
  exec.interactive_mode = (flags & 4) != 0 ? "IfAvailable" : "Never";
  s.exec = exec;
  ListPods(s, 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzzing::ScratchDir("kube-fuzz");
  // Files a kubeconfig may name relative to its own directory.
  WriteFile(g_dir + "/ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  WriteFile(g_dir + "/token", "file-token-0123456789\n");
  fuzzing::QuietLogs();
  static fuzzing::AnswerRunner runner;
  static fuzzing::AnswerHttp http;
  static helpers::ScopedRunner runner_scope(&runner);
  static helpers::ScopedHttpClient http_scope(&http);
  g_runner = &runner;
  g_http = &http;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::NewInput();
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 3) {
    case 0:
      Kubeconfig(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
      break;
    case 1:
      StaticToken(data[1], fuzzing::SplitOn(rest, '\x1e'));
      break;
    default:
      ExecPlugin(data[1], fuzzing::SplitOn(rest, '\x1e'));
      break;
  }
  return 0;
}
