/*
 * Drives the kube_annotation check from its settings to its published series. The fixture's tests
 * typically script answers on a local TLS server, write a kubeconfig that points to it, start the
 * check, call Run and read the gauge's text back through SeriesOf. The answer must be scripted
 * before the Run that asks for it, and a LogCapture must be open before the step whose entries it
 * is to hold. Tests with recognisable secrets also search the captured lines for them. The tests
 * at the end need no server: they cover settings that cannot be built, decoding errors and the
 * expansion of the home directory.
 */
#include "metrics/net/kube_annotation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/kube/kube_config.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace metrics {
namespace {

using helpers::Level;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_support::CapturedEntry;
using testing_support::ClientCertificate;
using testing_support::FakeCommandRunner;
using testing_support::LocalhostCertificate;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::MakeTestCa;
using testing_support::ScriptedAnswer;
using testing_support::TempDir;
using testing_support::TestCertificate;
using testing_support::TestHttpServer;
using Labels = std::vector<std::string>;

const char kAnnotation[] = "example.com/build";
// The Kubernetes API lists the pods of the cluster and those of one namespace under separate
// paths, so the path requested shows how the check understood its namespace setting.
const char kAllPods[] = "/api/v1/pods";
const char kMediaPods[] = "/api/v1/namespaces/media/pods";

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KORRIN_TESTDATA) + "/k8s/" + name);
  // Marks the test as failed but lets the function go on and return an empty text, since the fatal
  // ASSERT macros cannot be used in a function that returns a value.
  if (!in) ADD_FAILURE() << "cannot read test fixture k8s/" << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixture's pod list, cut down to one namespace when one is given.
std::string PodList(const std::string& name_space = "") {
  nlohmann::json list = nlohmann::json::parse(ReadFixture("podlist-all-namespaces.json"));
  if (!name_space.empty()) {
    // The matching items go to a new array, because erasing from the list while looping over it
    // would invalidate the loop. The list's other fields stay as they are in the fixture.
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& item : list["items"]) {
      if (item["metadata"]["namespace"] == name_space) kept.push_back(item);
    }
    list["items"] = kept;
  }
  return list.dump();
}

ScriptedAnswer Json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body), false};
}

// Four spaces put a line directly under "cluster:" or "user:" in Kubeconfig. A line that brings
// two spaces of its own lands one level deeper, which is how the exec tests nest their settings
// under "exec:".
std::string Indented(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "    " + line + "\n";
  return out;
}

// A kubeconfig whose current context names cluster c1 and user u1; a second context keeps the
// choice of the current one honest.
std::string Kubeconfig(const std::string& server, const std::vector<std::string>& cluster,
                       const std::vector<std::string>& user) {
  // The context's own namespace differs from the ones the tests ask for, so a check that took it
  // up would request the wrong path. A user without settings is written as {} because a bare
  // "user:" would be null in YAML, not an empty map.
  return "apiVersion: v1\nkind: Config\ncurrent-context: test\nclusters:\n"
         "- name: c0\n  cluster:\n    server: https://192.0.2.1:6443\n"
         "- name: c1\n  cluster:\n    server: " +
         server + "\n" + Indented(cluster) +
         "contexts:\n- name: other\n  context: {cluster: c0, user: u0}\n"
         "- name: test\n  context:\n    cluster: c1\n    user: u1\n    namespace: ignored\n"
         "users:\n- name: u0\n  user: {token: wrong}\n- name: u1\n  user:\n" +
         (user.empty() ? "    {}\n" : Indented(user));
}

std::string B64(const std::string& text) { return helpers::EncodeBase64(text); }

const Labels kRecorderApi = {
    "2024.05.3", "recorder-prod",           "recorder-api-7d9f8b6c5d-x2k4p",
    "media",     "recorder-api-7d9f8b6c5d", "ReplicaSet"};
// The annotation value is empty here and the pod is still expected among the series.
const Labels kRecorderStore = {"",      "store-prod",     "recorder-store-0",
                               "media", "recorder-store", "StatefulSet"};
// Both owner labels hold the word None, while the release is plainly empty: the two kinds of blank
// are not written alike.
const Labels kDebugShell = {"manual", "", "debug-shell", "default", "None", "None"};

// The series one test holds, as (annotation, release, pod, namespace, owner, kind) in the
// order of the exposition.
std::vector<Labels> SeriesOf(const Metric& check, const std::string& test_name) {
  // Reads the series back from the text exposition, so label names and sample values are checked
  // as a scraper would see them. The at() call throws if the check publishes no gauge of this
  // name.
  helpers::GaugeVec* vec = check.Values().at("kube_annotation");
  std::string text;
  vec->Write(text);
  std::vector<Labels> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Skips comment lines and series that belong to another test, which may sit in the same gauge.
    if (line.empty() || line[0] == '#' ||
        line.find("metric_name=\"" + test_name + "\"") == std::string::npos) {
      continue;
    }
    // Finds the label's name with its equals sign and opening quote, then cuts up to the next
    // quote. For pod_name that means skipping 8 + 2 characters. The equals sign keeps pod_name
    // from matching pod_namespace. The label must be present and its value free of escaped quotes.
    auto value = [&](const std::string& label) {
      const size_t at = line.find(label + "=\"") + label.size() + 2;
      return line.substr(at, line.find('"', at) - at);
    };
    // What follows the last space is the sample itself; a published pod has the value 1 and its
    // facts in the labels.
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), "1");
    EXPECT_EQ(value("metric_type"), "kube_annotation");
    out.push_back({value("annotation_value"), value("helm_release"), value("pod_name"),
                   value("pod_namespace"), value("pod_owner_name"), value("pod_owner_kind")});
  }
  return out;
}

// Searches whole lines rather than chosen fields, so a secret is found whether it slipped into the
// message, a field name or a value.
bool AnyLineHolds(const LogCapture& logs, const std::string& secret) {
  for (const std::string& line : logs.Lines()) {
    if (line.find(secret) != std::string::npos) return true;
  }
  return false;
}

// A TLS API server signed by its own CA; it asks for a client certificate from the same CA
// but does not insist on one.
class KubeAnnotationTest : public testing::Test {
 protected:
  KubeAnnotationTest()
      : ca_(MakeTestCa("kubernetes")),
        server_(TestHttpServer::Options{true, LocalhostCertificate(ca_), ca_.cert_pem, true}) {}

  // The file goes into dir_, next to the certificates, tokens and scripts that tests put there.
  // Relative names such as ca.crt or ./get-token are therefore expected to resolve against the
  // kubeconfig's directory, not the working directory. A test that needs several configurations
  // passes a separate name for each.
  std::string WriteKubeconfig(const std::vector<std::string>& cluster,
                              const std::vector<std::string>& user,
                              const std::string& name = "config") {
    return dir_.Write(name, Kubeconfig(server_.BaseUrl(), cluster, user));
  }
  std::vector<std::string> CaData() const {
    return {"certificate-authority-data: " + B64(ca_.cert_pem)};
  }

  // The second argument is the subsystem, which the "Initialising metric" entry shows as
  // subsystem=k8s.
  std::unique_ptr<Metric> Started(const std::string& name, const std::string& params) {
    return testing_support::StartedCheck(MakeTest(name, "kube_annotation", params), "k8s");
  }

  // Must stay declared before server_: members are initialised in order of declaration, and the
  // server's certificate and client CA are made from this one.
  TestCertificate ca_;
  TestHttpServer server_;
  TempDir dir_;
};

TEST_F(KubeAnnotationTest, PublishesRunningAnnotatedPodsOfAllOrOneNamespace) {
  server_.On("GET", kAllPods, Json(200, PodList()));
  server_.On("GET", kMediaPods, Json(200, PodList("media")));
  const std::string config = WriteKubeconfig(CaData(), {"token: all-ns-token"});
  struct Case {
    std::string name;
    std::string name_space;
    std::string path;
    std::vector<Labels> want;  // in exposition order: by annotation value, then release, ...
  };
  const std::vector<Case> cases = {
      {"all-namespaces", "", kAllPods, {kRecorderStore, kRecorderApi, kDebugShell}},
      {"one-namespace", "media", kMediaPods, {kRecorderStore, kRecorderApi}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The namespace is quoted so that an empty one reaches the check as an empty string; unquoted,
    // YAML would read it as null.
    const auto check = Started(c.name, "{kubeconfig: " + config + ", namespace: '" + c.name_space +
                                           "', annotation: " + kAnnotation + "}");
    check->Run({});
    // Order is left out of the comparison, but a surplus or absent pod still fails.
    EXPECT_THAT(SeriesOf(*check, c.name), testing::UnorderedElementsAreArray(c.want));
    // The server outlives the cases and keeps their requests, so the last one belongs to the Run
    // just made.
    const auto request = server_.Requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.Header("authorization"), "Bearer all-ns-token");
    EXPECT_EQ(request.client_cert_subject, "");
  }
}

TEST_F(KubeAnnotationTest, AuthenticatesAsTheKubeconfigUserSays) {
  server_.On("GET", kMediaPods, Json(200, PodList("media")));
  const TestCertificate client = ClientCertificate(ca_, "exporter", "system:monitoring");
  dir_.Write("ca.crt", ca_.cert_pem);
  dir_.Write("client.crt", client.cert_pem);
  dir_.Write("client.key", client.key_pem);
  // The file ends in a newline, while the expected header is "Bearer token-from-file": the token
  // has to be trimmed, as a line break cannot stand inside a header value.
  dir_.Write("token", "token-from-file\n");
  struct Case {
    std::string name;
    std::vector<std::string> cluster;
    std::vector<std::string> user;
    std::string authorization;
    std::string subject;
  };
  // A token or basic login shows up in the Authorization header and leaves the certificate subject
  // empty; a client certificate does the reverse. With verification switched off, the name "other"
  // and the absent CA do not matter. The last case keeps verification on and passes because the
  // server's certificate is valid for localhost.
  const std::vector<Case> cases = {
      {"token", CaData(), {"token: tok-abc123"}, "Bearer tok-abc123", ""},
      {"token file, relative CA file",
       {"certificate-authority: ca.crt"},
       {"tokenFile: token"},
       "Bearer token-from-file",
       ""},
      {"client certificate data",
       CaData(),
       {"client-certificate-data: " + B64(client.cert_pem),
        "client-key-data: " + B64(client.key_pem)},
       "",
       "CN=exporter,O=system:monitoring"},
      {"client certificate files",
       CaData(),
       {"client-certificate: client.crt", "client-key: ./client.key"},
       "",
       "CN=exporter,O=system:monitoring"},
      {"basic",
       CaData(),
       {"username: ops", "password: hunter2-pw"},
       "Basic b3BzOmh1bnRlcjItcHc=",
       ""},
      {"insecure, name override",
       {"insecure-skip-tls-verify: true", "tls-server-name: other"},
       {"token: tok-insecure"},
       "Bearer tok-insecure",
       ""},
      {"name override checked",
       {CaData()[0], "tls-server-name: localhost"},
       {"token: tok-sni"},
       "Bearer tok-sni",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The index comes from the element's address, so c has to remain a reference into cases; a
    // copy would make the subtraction meaningless. The result, such as auth-0, names both the
    // series and the kubeconfig, keeping the cases apart.
    const std::string test_name = "auth-" + std::to_string(&c - cases.data());
    const std::string config = WriteKubeconfig(c.cluster, c.user, test_name + ".yaml");
    const auto check =
        Started(test_name,
                "{kubeconfig: " + config + ", namespace: media, annotation: " + kAnnotation + "}");
    check->Run({});
    EXPECT_THAT(logs.Messages(Level::kError), IsEmpty());
    // The media namespace of the fixture holds two published pods, so 2 proves that the listing
    // was accepted and read.
    EXPECT_EQ(SeriesOf(*check, test_name).size(), 2U);
    const auto request = server_.Requests().back();
    EXPECT_EQ(request.Header("authorization"), c.authorization);
    EXPECT_EQ(request.client_cert_subject, c.subject);
    // "tok-" covers the literal tokens of the table by their common prefix. The private key is
    // searched for by 40 characters taken from offset 40, past the opening line of a PEM text, so
    // the match rests on key material and not on the header's words.
    for (const std::string& secret : {std::string("tok-"), std::string("token-from-file"),
                                      std::string("hunter2-pw"), client.key_pem.substr(40, 40)}) {
      EXPECT_FALSE(AnyLineHolds(logs, secret)) << secret;
    }
  }
}

// As kubectl, the client gives up inside the handshake when the server's certificate is not
// valid for tls-server-name: the user's client certificate never reaches that server.
TEST_F(KubeAnnotationTest, AServerFailingTheNameCheckNeverSeesTheClientCertificate) {
  server_.On("GET", kMediaPods, Json(200, PodList("media")));
  const TestCertificate client = ClientCertificate(ca_, "exporter", "system:monitoring");
  const std::vector<std::string> user = {"client-certificate-data: " + B64(client.cert_pem),
                                         "client-key-data: " + B64(client.key_pem)};
  struct Case {
    std::string name;
    std::string server_name;
    size_t certificates;  // presented to the server
  };
  // The server's certificate is valid for localhost, so the first name passes the check and the
  // second fails it although the CA is the right one.
  const std::vector<Case> cases = {
      {"name-matches", "localhost", 1},
      {"name-differs", "api.other.example", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The server's counter runs on across the cases, so the number for one case is the difference
    // taken around its Run.
    const size_t before = server_.ClientCertificatesPresented();
    const std::string config =
        WriteKubeconfig({CaData()[0], "tls-server-name: " + c.server_name}, user, c.name + ".yaml");
    const auto check = Started(
        c.name, "{kubeconfig: " + config + ", namespace: media, annotation: " + kAnnotation + "}");
    check->Run({});
    EXPECT_EQ(server_.ClientCertificatesPresented() - before, c.certificates);
    // The two outcomes are tied together: no certificate presented means the handshake was given
    // up and the run failed, whereas a presented one goes with a run free of errors.
    EXPECT_EQ(logs.Find("Error running test").has_value(), c.certificates == 0);
    EXPECT_FALSE(AnyLineHolds(logs, client.key_pem.substr(40, 40)));
  }
}

std::string ExecCredentialJson(const std::string& api_version, const std::string& status) {
  // The status is pasted in as it is, without quoting or escaping, so callers must pass valid JSON
  // text such as an object.
  return R"({"kind":"ExecCredential","apiVersion":")" + api_version + R"(","status":)" + status +
         "}";
}

TEST_F(KubeAnnotationTest, ExecPluginRunsThroughTheRunnerWithItsArgsAndEnvironment) {
  server_.On("GET", kMediaPods, Json(200, PodList("media")));
  const TestCertificate client = ClientCertificate(ca_, "eks-user");
  const std::string v1beta1 = "client.authentication.k8s.io/v1beta1";
  // IfAvailable still leads to interactive being false in what the plugin is told. As
  // provideClusterInfo is not set here, the expected spec has no cluster part either.
  const std::string config = WriteKubeconfig(
      CaData(), {"exec:", "  apiVersion: " + v1beta1, "  command: aws",
                 "  args: [eks, get-token, --cluster-name, media]",
                 "  env: [{name: AWS_PROFILE, value: prod}]", "  interactiveMode: IfAvailable"});
  // The command and its arguments stay separate elements; the fake runner is scripted with this
  // list, and the recorded call must equal it.
  const std::vector<std::string> argv = {"aws", "eks", "get-token", "--cluster-name", "media"};
  // The environment goes to the spawn: a command line is readable by every local user.
  const std::vector<std::string> environment = {
      R"(KUBERNETES_EXEC_INFO={"kind":"ExecCredential","apiVersion":")" + v1beta1 +
          R"(","spec":{"interactive":false}})",
      "AWS_PROFILE=prod"};
  struct Case {
    std::string name;
    helpers::CommandResult plugin;
    std::string authorization;
    std::string subject;
    std::string error;  // the "err" field of the run's error entry
  };
  const std::string url = server_.BaseUrl() + kMediaPods;
  // Exit status 127 is the shell's convention for a command that was not found and gets its own
  // text; 255 is reported as a plain failure. The plugin must answer in the API version
  // configured, even if its token is otherwise fine. 1e999 is well-formed JSON but too large for a
  // double, so it is told apart from a syntax error. Neither decoding error quotes the plugin's
  // output, which may contain a token.
  const std::vector<Case> cases = {
      {"token", testing_support::Output(ExecCredentialJson(v1beta1, R"({"token":"exec-tok-1"})")),
       "Bearer exec-tok-1", "", ""},
      {"certificate",
       testing_support::Output(
           ExecCredentialJson(v1beta1, nlohmann::json{{"clientCertificateData", client.cert_pem},
                                                      {"clientKeyData", client.key_pem}}
                                           .dump())),
       "", "CN=eks-user", ""},
      {"fails", testing_support::ExitStatus(255), "", "",
       "Get \"" + url + "\": getting credentials: exec: executable aws failed with exit code 255"},
      {"missing", testing_support::ExitStatus(127), "", "",
       "Get \"" + url + "\": getting credentials: exec: executable aws not found"},
      {"other version",
       testing_support::Output(
           ExecCredentialJson("client.authentication.k8s.io/v1", R"({"token":"exec-tok-2"})")),
       "", "",
       "Get \"" + url + "\": getting credentials: exec plugin is configured to use API version " +
           v1beta1 + ", plugin returned version client.authentication.k8s.io/v1"},
      {"no status", testing_support::Output(R"({"apiVersion":")" + v1beta1 + R"("})"), "", "",
       "Get \"" + url + "\": getting credentials: exec plugin didn't return a status field"},
      {"not json", testing_support::Output("exec-tok-3 oops"), "", "",
       "Get \"" + url + "\": getting credentials: decoding stdout: invalid JSON at byte 1"},
      {"number out of range",
       testing_support::Output(ExecCredentialJson(v1beta1, R"({"token":"exec-tok-4","n":1e999})")),
       "", "",
       "Get \"" + url +
           "\": getting credentials: decoding stdout: invalid JSON (a number out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner is not handed to the check, so it has to exist, with its answer scripted, before
    // the check runs.
    FakeCommandRunner runner;
    runner.On(argv, c.plugin);
    LogCapture logs;
    // Requests pile up over the cases; the count taken here lets the checks below see whether this
    // case added one.
    const size_t before = server_.Requests().size();
    const std::string test_name = "exec-" + c.name;
    const auto check =
        Started(test_name,
                "{kubeconfig: " + config + ", namespace: media, annotation: " + kAnnotation + "}");
    check->Run({});
    // One call exactly, with the configured variables placed after KUBERNETES_EXEC_INFO in the
    // same order as in expected environment.
    EXPECT_THAT(runner.Calls(), ElementsAre(argv));
    EXPECT_THAT(runner.Environments(), ElementsAre(environment));
    if (c.error.empty()) {
      ASSERT_EQ(server_.Requests().size(), before + 1);
      EXPECT_EQ(server_.Requests().back().Header("authorization"), c.authorization);
      EXPECT_EQ(server_.Requests().back().client_cert_subject, c.subject);
      EXPECT_EQ(SeriesOf(*check, test_name).size(), 2U);
    } else {
      // Without a credential no request goes out at all. The error still begins with the Get and
      // the URL, as the credential is fetched on behalf of that request.
      EXPECT_EQ(server_.Requests().size(), before);
      const auto entry = logs.Find("Error running test");
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->fields.at("err"), c.error);
    }
    // The closing hyphen matters: the first case's test name is exec-token, which is logged and
    // would match a search for "exec-tok".
    EXPECT_FALSE(AnyLineHolds(logs, "exec-tok-"));
    EXPECT_FALSE(AnyLineHolds(logs, client.key_pem.substr(40, 40)));
  }
}

// The cluster info handed to the plugin is JSON even when the kubeconfig's texts are not valid
// UTF-8: the bad bytes become U+FFFD, as Go's encoder writes them.
TEST_F(KubeAnnotationTest, ClusterInfoWithInvalidUtf8ReachesThePluginAsValidJson) {
  // The hex escapes end at the dot and at the colon, so each stands for one byte. In UTF-8, 0xbd
  // is valid only as a continuation of an earlier byte and 0xff is not valid anywhere.
  const std::string config =
      WriteKubeconfig({"tls-server-name: api\xbd.internal", "proxy-url: http://proxy\xff:3128"},
                      {"exec:", "  apiVersion: client.authentication.k8s.io/v1", "  command: aws",
                       "  provideClusterInfo: true"});
  FakeCommandRunner runner;  // the plugin cannot be started: the run fails, the process lives
  LogCapture logs;
  const auto check = Started("exec-utf8", "{kubeconfig: " + config + ", namespace: media, " +
                                              "annotation: " + std::string(kAnnotation) + "}");
  check->Run({});
  ASSERT_EQ(runner.Calls().size(), 1U);
  ASSERT_EQ(runner.Environments().size(), 1U);
  // The cluster info is the first variable; a plugin started without an environment would make
  // at() throw instead of reading past the end.
  const std::string variable = runner.Environments()[0].at(0);
  const std::string prefix = "KUBERNETES_EXEC_INFO=";
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the prefix.
  ASSERT_EQ(variable.rfind(prefix, 0), 0U) << variable;
  // The parser itself rejects strings that are not valid UTF-8, so a raw bad byte would already
  // fail here by an exception.
  const nlohmann::json info = nlohmann::json::parse(variable.substr(prefix.size()));
  // The three bytes ef bf bd are U+FFFD in UTF-8: one bad byte gives one replacement character,
  // and the text around it is kept.
  EXPECT_EQ(info["spec"]["cluster"]["tls-server-name"], "api\xef\xbf\xbd.internal");
  EXPECT_EQ(info["spec"]["cluster"]["proxy-url"], "http://proxy\xef\xbf\xbd:3128");
  EXPECT_TRUE(logs.Find("Error running test").has_value());
}

// A real plugin script, run by the real runner: the credential is kept until it expires.
TEST_F(KubeAnnotationTest, ExecCredentialIsCachedUntilItExpires) {
  server_.On("GET", kMediaPods, Json(200, PodList("media")));
  // The script appends one line to the file "calls" beside itself, made of the cluster info,
  // $GREETING and its first argument, separated by bars. Then it prints a credential that expires
  // at its second argument. The number of lines is thus the number of times the plugin ran.
  dir_.Write("get-token",
             "#!/bin/sh\n"
             "printf '%s|%s|%s\\n' \"$KUBERNETES_EXEC_INFO\" \"$GREETING\" \"$1\" >> \"$(dirname "
             "\"$0\")/calls\"\n"
             "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":"
             "\"ExecCredential\",\"status\":{\"token\":\"script-tok\",\"expirationTimestamp\":"
             "\"%s\"}}' \"$2\"\n",
             true);
  struct Case {
    std::string name;
    std::string expiry;
    size_t plugin_runs;  // over two check runs
  };
  // A signed 64-bit count of nanoseconds from 1970 covers roughly the years 1677 to 2262. Both
  // 2999 and 1500 lie outside it, so a wrapped value could land on the wrong side of now. With a
  // credential still valid, the second run reuses it; with an expired one, the plugin runs again.
  const std::vector<Case> cases = {
      {"valid", "2999-01-01T00:00:00Z", 1},
      {"expired", "2001-02-03T04:05:06+01:00", 2},
      // Before the clock's range: expired too, not a wrapped-around time in the future.
      {"long ago", "1500-01-01T00:00:00Z", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script appends, so lines left by the previous case would be counted for this one.
    std::remove(dir_.Path("calls").c_str());
    // The expiry is quoted to remain a string in YAML, and the value 'hi there' contains a space
    // to show that it arrives in one piece.
    const std::string config =
        WriteKubeconfig(CaData(), {"exec:", "  apiVersion: client.authentication.k8s.io/v1",
                                   "  command: ./get-token", "  args: [hello, '" + c.expiry + "']",
                                   "  env: [{name: GREETING, value: 'hi there'}]",
                                   "  provideClusterInfo: true", "  interactiveMode: Never"});
    const auto check =
        Started("script-" + c.name,
                "{kubeconfig: " + config + ", namespace: media, annotation: " + kAnnotation + "}");
    // Both runs use the same check object, which is what lets the second one find the credential
    // of the first.
    check->Run({});
    check->Run({});
    EXPECT_EQ(server_.Requests().back().Header("authorization"), "Bearer script-tok");
    std::ifstream in(dir_.Path("calls"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    // Also guards the reads of calls[0] below, which need at least one line.
    ASSERT_EQ(calls.size(), c.plugin_runs);
    // The line is cut at its first bar, which works as long as the cluster info contains none.
    // What remains must be the greeting and the argument.
    const nlohmann::json info = nlohmann::json::parse(calls[0].substr(0, calls[0].find('|')));
    EXPECT_EQ(info["apiVersion"], "client.authentication.k8s.io/v1");
    EXPECT_EQ(info["spec"]["interactive"], false);
    EXPECT_EQ(info["spec"]["cluster"]["server"], server_.BaseUrl());
    // The CA travels as base64 inside the JSON; decoding it must give back the PEM text byte for
    // byte.
    const platform::Result<std::string> ca_data = helpers::DecodeBase64(
        info["spec"]["cluster"]["certificate-authority-data"].get<std::string>());
    ASSERT_TRUE(ca_data.ok()) << ca_data.error();
    EXPECT_EQ(*ca_data, ca_.cert_pem);
    EXPECT_EQ(calls[0].substr(calls[0].find('|')), "|hi there|hello");
  }
}

TEST_F(KubeAnnotationTest, ARefusedExecCredentialIsFetchedAgain) {
  FakeCommandRunner runner;
  const std::string api = "client.authentication.k8s.io/v1";
  const std::string config = WriteKubeconfig(
      CaData(), {"exec: {apiVersion: " + api + ", command: get-token, interactiveMode: Never}"});
  // This credential carries no expiry, so time alone does not end its use; the refusal by the
  // server has to.
  runner.On({"get-token"},
            testing_support::Output(ExecCredentialJson(api, R"({"token":"no-expiry"})")));
  // Answers for one path are served in the order scripted, and the last one goes on being served:
  // the first run gets the 401, the later ones the pod list.
  server_.On("GET", kMediaPods, Json(401, ReadFixture("status-unauthorized.json")));
  server_.On("GET", kMediaPods, Json(200, PodList("media")));
  const auto check =
      Started("exec-refused",
              "{kubeconfig: " + config + ", namespace: media, annotation: " + kAnnotation + "}");
  check->Run({});  // refused: the credential is dropped
  check->Run({});  // asks the plugin again
  check->Run({});  // cached
  // Three runs make two plugin calls: one at the start, one after the 401, and none for the third
  // run, whose credential had just been accepted.
  EXPECT_EQ(runner.Calls().size(), 2U);
  EXPECT_EQ(SeriesOf(*check, "exec-refused").size(), 2U);
}

TEST_F(KubeAnnotationTest, GoesThroughTheProxyTheClusterNames) {
  TestHttpServer api;  // plain HTTP, so the proxy sees the request itself
  TestHttpServer proxy;
  // A client sends a plain HTTP request to a proxy with the full URL as its target, so the answer
  // is scripted under the API server's address plus the path, not the path alone.
  proxy.On("GET", api.BaseUrl() + kMediaPods, Json(200, PodList("media")));
  const std::string config = dir_.Write(
      "proxied", Kubeconfig(api.BaseUrl(), {"proxy-url: " + proxy.BaseUrl()}, {"token: t"}));
  const auto check = Started(
      "proxied", "{kubeconfig: " + config + ", namespace: media, annotation: " + kAnnotation + "}");
  check->Run({});
  EXPECT_EQ(SeriesOf(*check, "proxied").size(), 2U);
  // The API server must have seen nothing: pods that arrived by a direct connection would not
  // prove that the proxy was used.
  EXPECT_TRUE(api.Requests().empty());
  ASSERT_EQ(proxy.Requests().size(), 1U);
  EXPECT_EQ(proxy.Requests()[0].Header("authorization"), "Bearer t");
}

TEST_F(KubeAnnotationTest, InClusterSettingsRereadTheRotatedToken) {
  server_.On("GET", kAllPods, Json(200, PodList()));
  // Puts files of the test in place of the service account's token and CA for as long as this
  // object lives.
  const helpers::ScopedInClusterPaths paths(
      {dir_.Write("sa-token", "sa-token-1\n"), dir_.Write("sa-ca.crt", ca_.cert_pem)});
  ::setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  ::setenv("KUBERNETES_SERVICE_PORT", std::to_string(server_.port()).c_str(), 1);
  LogCapture logs;
  // Without a kubeconfig the check turns to the in-cluster settings: host and port from the two
  // environment variables, token and CA from the paths above. No namespace is given either, so it
  // lists the pods of the whole cluster.
  const auto check = Started("in-cluster", std::string("{annotation: ") + kAnnotation + "}");
  check->Run({});
  // The token changes while the check is alive. The second request must carry the new one, so the
  // file cannot be read just once at the start. The first token ended in a newline and this one
  // does not; both must come out trimmed.
  dir_.Write("sa-token", "sa-token-2");
  check->Run({});
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  ::unsetenv("KUBERNETES_SERVICE_PORT");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer sa-token-1");
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer sa-token-2");
  EXPECT_EQ(SeriesOf(*check, "in-cluster").size(), 3U);
  EXPECT_THAT(logs.Messages(Level::kFatal), IsEmpty());
  // Searching with the closing hyphen finds either token but not the file name sa-token, which may
  // appear in a path.
  EXPECT_FALSE(AnyLineHolds(logs, "sa-token-"));
}

// Without the service account's CA the check still starts; what was left out is an error entry.
TEST_F(KubeAnnotationTest, InClusterSettingsWithoutTheCaAreLoggedNotFatal) {
  const std::string no_ca = dir_.Path("no-sa-ca.crt");
  const helpers::ScopedInClusterPaths paths({dir_.Write("sa-token", "sa-token-1\n"), no_ca});
  ::setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  ::setenv("KUBERNETES_SERVICE_PORT", std::to_string(server_.port()).c_str(), 1);
  LogCapture logs;
  // Nothing is run here and the check is not kept: the error entry is due while the settings are
  // being built.
  Started("in-cluster-no-ca", std::string("{annotation: ") + kAnnotation + "}");
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  ::unsetenv("KUBERNETES_SERVICE_PORT");
  // The CA is the sole error expected, since the token file exists and can be read.
  EXPECT_THAT(logs.Messages(Level::kError),
              ElementsAre("Expected to load root CA config from " + no_ca + ", but got err: open " +
                          no_ca + ": no such file or directory"));
  EXPECT_THAT(logs.Messages(Level::kFatal), IsEmpty());
}

TEST_F(KubeAnnotationTest, FollowsContinueTokens) {
  nlohmann::json all = nlohmann::json::parse(PodList("media"));
  nlohmann::json first = all;
  nlohmann::json second = all;
  // Splits the list into two pages: the first holds item 0 and a continue token, the second the
  // remaining items. The second page carries no token of its own, which ends the paging.
  first["items"] = nlohmann::json::array({all["items"][0]});
  first["metadata"]["continue"] = "eyJ2IjoibWV0YS5rOHMuaW8vdjEifQ==";
  second["items"].erase(0);
  // The equals signs at the end of the token must arrive as %3D in the query. Sent unescaped, the
  // request would not match this answer.
  server_.On("GET", std::string(kMediaPods) + "?continue=eyJ2IjoibWV0YS5rOHMuaW8vdjEifQ%3D%3D",
             Json(200, second.dump()));
  server_.On("GET", kMediaPods, Json(200, first.dump()));
  const auto check = Started("paged", "{kubeconfig: " + WriteKubeconfig(CaData(), {"token: t"}) +
                                          ", namespace: media, annotation: " + kAnnotation + "}");
  check->Run({});
  EXPECT_THAT(SeriesOf(*check, "paged"),
              testing::UnorderedElementsAre(kRecorderApi, kRecorderStore));
  // Two requests and no more: one for each page.
  EXPECT_EQ(server_.Requests().size(), 2U);
}

TEST_F(KubeAnnotationTest, FailedListingsKeepTheLastSeriesAndSayWhy) {
  const std::string config = WriteKubeconfig(CaData(), {"token: refused-tok-77"});
  const auto check = Started(
      "failing", "{kubeconfig: " + config + ", namespace: media, annotation: " + kAnnotation + "}");
  // A first successful run provides the series that the failing runs must leave untouched; with
  // nothing published, there would be nothing to keep.
  server_.On("GET", kMediaPods, Json(200, PodList("media")));
  check->Run({});
  const std::vector<Labels> published = SeriesOf(*check, "failing");
  ASSERT_EQ(published.size(), 2U);

  const std::string url = server_.BaseUrl() + kMediaPods;
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string error;
  };
  // If the body is a Kubernetes Status, its message becomes the error; otherwise a general text
  // for the code is used, ending in the verb and resource. The 500 answer repeats the bearer token
  // in its body, and the error must show [redacted] in its place. A 200 is a failure too when its
  // body is not JSON.
  const std::vector<Case> cases = {
      {"401", Json(401, ReadFixture("status-unauthorized.json")), "Unauthorized"},
      {"403", Json(403, ReadFixture("status-forbidden.json")),
       "pods is forbidden: User \"system:serviceaccount:monitoring:exporter\" cannot list "
       "resource \"pods\" in API group \"\" in the namespace \"media\""},
      {"401 without a Status",
       {401, {}, "", false},
       "the server has asked for the client to provide credentials (get pods)"},
      {"500 quoting the token",
       {500, {}, "bad token refused-tok-77", false},
       "an error on the server (\"bad token [redacted]\") has prevented the request from "
       "succeeding (get pods)"},
      {"not a pod list", Json(200, "<html>"), "decoding pod list: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are served in order, so the one of the previous case has to be cleared away before
    // this case's answer can be reached.
    server_.ClearScript();
    server_.On("GET", kMediaPods, c.answer);
    LogCapture logs;
    check->Run({});
    const auto entry = logs.Find("Error running test");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->level, Level::kError);
    EXPECT_EQ(entry->fields.at("err"), c.error);
    EXPECT_EQ(entry->fields.at("name"), "failing");
    EXPECT_EQ(entry->fields.at("type"), "kube_annotation");
    // The tick field has to be there, but its value is not compared.
    EXPECT_EQ(entry->fields.count("tick"), 1U);
    // The complete label sets are compared, not just their number, so a run that swapped one pod
    // for another would be noticed.
    EXPECT_EQ(SeriesOf(*check, "failing"), published);
    EXPECT_FALSE(AnyLineHolds(logs, "refused-tok-77"));
  }

  // With the server stopped, the failure comes from the connection and not from an answer. The
  // error is matched in part, because what follows "Failed to connect to" is left open.
  server_.Stop();
  LogCapture logs;
  check->Run({});
  const auto entry = logs.Find("Error running test");
  ASSERT_TRUE(entry.has_value());
  EXPECT_THAT(entry->fields.at("err"), HasSubstr("Get \"" + url + "\": Failed to connect to"));
  EXPECT_EQ(SeriesOf(*check, "failing"), published);
}

TEST_F(KubeAnnotationTest, TwoTestsKeepTheirOwnSeriesAndARunReplacesOnlyItsOwn) {
  server_.On("GET", kMediaPods, Json(200, PodList("media")));
  server_.On("GET", kAllPods, Json(200, PodList()));
  const std::string config = WriteKubeconfig(CaData(), {"token: t"});
  // The two checks differ in name and namespace but publish the same metric, and the media pods
  // belong to both. A run must therefore remove old series by test name, not by pod.
  const auto media =
      Started("media-build",
              "{kubeconfig: " + config + ", namespace: media, annotation: " + kAnnotation + "}");
  const auto coredns =
      Started("all-build", "{kubeconfig: " + config + ", annotation: " + kAnnotation + "}");
  media->Run({});
  coredns->Run({});
  EXPECT_EQ(SeriesOf(*media, "media-build").size(), 2U);
  EXPECT_EQ(SeriesOf(*coredns, "all-build").size(), 3U);

  // The store pod stops; the next run drops it and leaves the other test alone.
  nlohmann::json list = nlohmann::json::parse(PodList("media"));
  // Succeeded is the phase of a pod whose containers have ended. The pod is still in the list with
  // its annotation, so it has to be dropped for its phase alone.
  for (auto& item : list["items"]) {
    if (item["metadata"]["name"] == "recorder-store-0") item["status"]["phase"] = "Succeeded";
  }
  server_.ClearScript();
  server_.On("GET", kMediaPods, Json(200, list.dump()));
  media->Run({});
  EXPECT_THAT(SeriesOf(*media, "media-build"), ElementsAre(kRecorderApi));
  EXPECT_EQ(SeriesOf(*coredns, "all-build").size(), 3U);

  // No pod matches: the test's series are gone, the other test's stay.
  server_.ClearScript();
  // An empty list is a valid answer and clears the test's series, unlike a failed listing, which
  // keeps the last ones.
  server_.On("GET", kMediaPods, Json(200, R"({"kind":"PodList","items":[]})"));
  media->Run({});
  EXPECT_THAT(SeriesOf(*media, "media-build"), IsEmpty());
  EXPECT_EQ(SeriesOf(*coredns, "all-build").size(), 3U);
}

TEST_F(KubeAnnotationTest, LogsRegistrationClientSetUpAndEachPod) {
  server_.On("GET", kMediaPods, Json(200, PodList("media")));
  // Opened before the check is started, since the entries about the client and the metric are
  // written during start-up and not by Run.
  LogCapture logs;
  const auto check = Started("logged", "{kubeconfig: " + WriteKubeconfig(CaData(), {"token: t"}) +
                                           ", namespace: media, annotation: " + kAnnotation + "}");
  check->Run({});
  // Zero is accepted as well as one, so the test does not depend on whether this entry was written
  // before the capture began.
  EXPECT_LE(logs.Count("Initialising backend"), 1U);
  const auto client = logs.Find("Initialising Kubernetes client");
  ASSERT_TRUE(client.has_value());
  // Whole lines are compared, which fixes the format too: level and msg come first, then the
  // fields in alphabetical order, with quotes just around texts that need them, so msg=Pod has
  // none. This entry has no name field, as it speaks of the client and not of one test.
  EXPECT_EQ(client->line,
            "level=info msg=\"Initialising Kubernetes client\" type=kube_annotation\n");
  const auto metric = logs.Find("Initialising metric");
  ASSERT_TRUE(metric.has_value());
  EXPECT_EQ(metric->line,
            "level=info msg=\"Initialising metric\" metric=kube_annotation name=logged "
            "subsystem=k8s type=kube_annotation\n");
  EXPECT_EQ(logs.Count("Running test"), 1U);
  const auto pod = logs.Find("Pod");
  ASSERT_TRUE(pod.has_value());
  EXPECT_EQ(pod->line,
            "level=debug msg=Pod annotation_value=2024.05.3 helm_release=recorder-prod name=logged "
            "pod_name=recorder-api-7d9f8b6c5d-x2k4p pod_namespace=media "
            "pod_owner_kind=ReplicaSet pod_owner_name=recorder-api-7d9f8b6c5d "
            "type=kube_annotation\n");
}

TEST(KubeAnnotation, ClientSettingsThatCannotBeBuiltAreFatal) {
  TempDir dir;
  const std::string home = dir.path();
  // Copied into a string at once, because the pointer from getenv may become invalid when setenv
  // changes the variable below.
  const std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  auto config = [&](const std::string& name, const std::string& text) {
    return dir.Write(name, text);
  };
  const std::string server = "https://127.0.0.1:1";
  struct Case {
    std::string kubeconfig;
    std::string fatal;  // empty: the settings are fine
  };
  // The temporary directory serves as HOME, so a lone ~ names a directory and fails on reading,
  // and relative names such as nope.crt are expected under it. A CA together with the insecure
  // flag is refused whether it comes as data or as a file, while the flag alone is accepted. The
  // text for the broken file stops after the path, leaving the parser's own words open.
  const std::vector<Case> cases = {
      {"/nonexistent/kube/config", "stat /nonexistent/kube/config: no such file or directory"},
      {"~", "error loading config file \"" + home + "\": read " + home + ": is a directory"},
      {"~/" + std::string("good"), ""},
      {config("broken", "clusters: [\n"), "error loading config file \"" + home + "/broken\": "},
      {config("empty", ""),
       "invalid configuration: no configuration has been provided, try setting "
       "KUBERNETES_MASTER environment variable"},
      {config("no-context", "current-context: gone\ncontexts: []\n"),
       "invalid configuration: context was not found for specified context: gone"},
      {config("bad-ca", Kubeconfig(server, {"certificate-authority-data: '!!!'"}, {})),
       "invalid configuration: certificate-authority-data: illegal base64 data at input byte 0"},
      {config("missing-ca", Kubeconfig(server, {"certificate-authority: nope.crt"}, {})),
       "invalid configuration: unable to read certificate-authority " + home +
           "/nope.crt for c1 due to open " + home + "/nope.crt: no such file or directory"},
      {config("cert-no-key", Kubeconfig(server, {}, {"client-certificate-data: " + B64("x")})),
       "client-key-data or client-key must be specified for u1 to use the clientCert "
       "authentication method."},
      {config("bad-exec", Kubeconfig(server, {}, {"exec: {apiVersion: v2, command: x}"})),
       "exec plugin: invalid apiVersion \"v2\""},
      {config("missing-token-file", Kubeconfig(server, {}, {"tokenFile: gone-token"})),
       "open " + home + "/gone-token: no such file or directory"},
      {config("token-and-basic",
              Kubeconfig(server, {}, {"token: secret-tok-9", "username: u", "password: p"})),
       "username/password or bearer token may be set, but not both"},
      {config("ca-data-and-insecure", Kubeconfig(server,
                                                 {"certificate-authority-data: " + B64("ca"),
                                                  "insecure-skip-tls-verify: true"},
                                                 {})),
       "specifying a root certificates file with the insecure flag is not allowed"},
      {config("ca-file-and-insecure", Kubeconfig(server,
                                                 {"certificate-authority: " + config("ca.crt", "x"),
                                                  "insecure-skip-tls-verify: true"},
                                                 {})),
       "specifying a root certificates file with the insecure flag is not allowed"},
      {config("insecure-alone", Kubeconfig(server, {"insecure-skip-tls-verify: true"}, {})), ""},
      {config("no-server",
              "current-context: a\ncontexts: [{name: a, context: {cluster: c}}]\n"
              "clusters: [{name: c, cluster: {}}]\n"),
       "invalid configuration: no server found for cluster \"c\""},
  };
  // The "~/good" case above refers to this file by name only, so it must be written before the
  // loop starts.
  config("good", Kubeconfig(server, {}, {"token: secret-tok-9"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kubeconfig);
    LogCapture logs;
    // The quotes around the path are needed: a plain ~ is null in YAML, and the check would not
    // receive the text to expand.
    const auto check = testing_support::StartedCheck(
        MakeTest("fatal", "kube_annotation", "{kubeconfig: '" + c.kubeconfig + "'}"), "k8s");
    const std::vector<std::string> fatal = logs.Messages(Level::kFatal);
    if (c.fatal.empty()) {
      EXPECT_THAT(fatal, IsEmpty());
    } else {
      // One fatal entry exactly: building the settings has to stop at the first problem instead of
      // reporting what follows from it.
      ASSERT_EQ(fatal.size(), 1U);
      // Compares the start of the message, so a case may leave out an ending that it does not want
      // to fix.
      EXPECT_EQ(fatal[0].substr(0, c.fatal.size()), c.fatal);
    }
    EXPECT_FALSE(AnyLineHolds(logs, "secret-tok-9"));
    check->Run({});  // a check whose Init failed (when fatal does not exit) must not crash
  }

  struct InCluster {
    const char* host;
    std::string fatal;
  };
  // Neither file exists, so the second case below gets past the environment variables and then
  // fails on the token.
  const helpers::ScopedInClusterPaths paths({home + "/no-sa-token", home + "/no-ca"});
  for (const InCluster& c :
       {InCluster{nullptr,
                  "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                  "KUBERNETES_SERVICE_PORT must be defined"},
        InCluster{"10.96.0.1", "open " + home + "/no-sa-token: no such file or directory"}}) {
    // The port is set in both cases, so the first one shows that the port without the host is not
    // enough.
    if (c.host != nullptr) ::setenv("KUBERNETES_SERVICE_HOST", c.host, 1);
    ::setenv("KUBERNETES_SERVICE_PORT", "443", 1);
    LogCapture logs;
    testing_support::StartedCheck(MakeTest("in-cluster-fatal", "kube_annotation", "{}"), "k8s");
    EXPECT_THAT(logs.Messages(Level::kFatal), ElementsAre(c.fatal));
    ::unsetenv("KUBERNETES_SERVICE_HOST");
    ::unsetenv("KUBERNETES_SERVICE_PORT");
  }
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(KubeAnnotation, DecodingErrorsAreLoggedAndTheCheckStillBuilds) {
  LogCapture logs;
  // Built directly instead of through StartedCheck, so the entry must come from decoding the
  // parameters. The 5 is a number where the namespace should be a string.
  const auto check = NewKubeAnnotation(MakeTest("bad", "kube_annotation", "{namespace: 5}"));
  ASSERT_NE(check, nullptr);
  const auto messages = logs.Messages(Level::kError);
  ASSERT_EQ(messages.size(), 1U);
  // Only the beginning is compared; the rest is the decoder's own account of the problem.
  EXPECT_THAT(messages[0], testing::StartsWith("Error decoding paramsKubeAnnotation: "));
}

TEST(KubeAnnotation, HomeExpansion) {
  const std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  struct Case {
    const char* home;  // nullptr: unset
    std::string path;
    std::string want;
  };
  // A ~ counts only as the whole path or in front of a slash, so "kube/~config" stays as it is.
  // Joining also tidies the slashes: "/home/ops/" with "~//.kube//config" gives
  // "/home/ops/.kube/config". An unset HOME acts as an empty one, which turns "~/.kube/config"
  // into "/.kube/config" and a lone ~ into the empty string.
  const std::vector<Case> cases = {
      {"/home/ops", "~/.kube/config", "/home/ops/.kube/config"},
      {"/home/ops/", "~//.kube//config", "/home/ops/.kube/config"},
      {"/home/ops", "~", "/home/ops"},
      {"/home/ops", "/etc/kube/config", "/etc/kube/config"},
      {"/home/ops", "kube/~config", "kube/~config"},
      {nullptr, "~/.kube/config", "/.kube/config"},
      {nullptr, "~", ""},
      {"/home/ops", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // setenv must not be given a null pointer, so the unset case goes through unsetenv; it also
    // clears the value left by the case before.
    if (c.home != nullptr) {
      ::setenv("HOME", c.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(ExpandKubeconfigPath(c.path), c.want);
  }
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace metrics
