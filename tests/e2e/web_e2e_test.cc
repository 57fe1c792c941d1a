// The real binary's HTTP endpoint with curl: IPv6 loopback, HTTPS with client certificates,
// basic authentication, the health and readiness probes, and a scrape while 500 half-sent
// connections are open. Each run happens inside a private network and mount namespace (unshare, as
// root) with its own port 2112.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process/command_runner.h"
#include "support/certificates.h"
#include "support/e2e_sandbox.h"
#include "support/password_hash.h"

namespace {

namespace fs = std::filesystem;

class WebE2E : public testing_support::E2ESandbox {
 protected:
  void SetUp() override {
    if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
    E2ESandbox::SetUp();
    Write("config.yaml", "metrics: []\n");
  }

  // Starts the exporter with args in a private namespace (logging to standard error), waits
  // until `ready` (a shell command) succeeds, then runs the bash snippet `then` in dir_.
  void Serve(const std::string& args, const std::string& ready, const std::string& then) {
    RunInNamespace({.args = "-c config.yaml " + args, .ready = ready, .body = then, .bash = true});
  }
};

TEST_F(WebE2E, ScrapesOverIpv6AndIpv4Loopback) {
  Serve("", "curl -sf -o /dev/null http://127.0.0.1:2112/metrics",
        "curl -s -g -o v6.txt -w '%{http_code}' 'http://[::1]:2112/metrics' > v6.code\n"
        "curl -s -o v4.txt -w '%{http_code}' http://127.0.0.1:2112/metrics > v4.code\n"
        "curl -s -g -o /dev/null -w '%{http_code}' 'http://[::1]:2112/nothing' > other.code");
  EXPECT_EQ(Read("v6.code"), "200");
  EXPECT_EQ(Read("v4.code"), "200");
  EXPECT_NE(Read("v6.txt").find("# TYPE process_start_time_seconds gauge"), std::string::npos);
  EXPECT_EQ(Read("other.code"), "404");
}

TEST_F(WebE2E, HttpsWithRequiredClientCertificateAndBasicAuth) {
  testing_support::WriteTestCertificates(dir_);
  Write("web.yml",
        "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
        "basic_auth_users:\n  prometheus: " +
            testing_support::BcryptHash("s3cret") + "\n");
  const std::string curl = "curl -s --max-time 10 --cacert ca.crt ";
  const std::string url = " https://localhost:2112/metrics";
  const std::string cert = "--cert client.crt --key client.key ";
  Serve("--web.config.file " + dir_ + "/web.yml",
        curl + cert + "-u prometheus:s3cret -o /dev/null -f" + url,
        curl + cert + "-u prometheus:s3cret --compressed -o ok.txt -w '%{http_code}'" + url +
            " > ok.code\n" + curl + cert +
            "-g -u prometheus:s3cret -o /dev/null -w '%{http_code}' " +
            "'https://[::1]:2112/metrics' > v6.code\n" + curl +
            "-u prometheus:s3cret -o /dev/null -w '%{http_code}'" + url + " > nocert.code\n" +
            curl + "--cert rogue.crt --key rogue.key -u prometheus:s3cret -o /dev/null " +
            "-w '%{http_code}'" + url + " > rogue.code\n" + curl + cert +
            "-u prometheus:wrong -D wrong.head -o wrong.txt -w '%{http_code}'" + url +
            " > wrong.code\n" + curl + cert + "-D missing.head -o /dev/null -w '%{http_code}'" +
            url + " > missing.code\n" +
            "curl -s --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:2112/metrics "
            "> plain.code");
  EXPECT_EQ(Read("ok.code"), "200") << Read("stderr");
  EXPECT_NE(Read("ok.txt").find("promhttp_metric_handler_requests_total"), std::string::npos);
  EXPECT_EQ(Read("v6.code"), "200");
  // Without a certificate, or with one the CA did not sign, the handshake fails: no answer.
  EXPECT_EQ(Read("nocert.code"), "000");
  EXPECT_EQ(Read("rogue.code"), "000");
  EXPECT_EQ(Read("wrong.code"), "401");
  EXPECT_EQ(Read("wrong.txt"), "Unauthorized\n");
  EXPECT_NE(Read("wrong.head").find("WWW-Authenticate: Basic\r\n"), std::string::npos);
  EXPECT_EQ(Read("missing.code"), "401");
  EXPECT_NE(Read("missing.head").find("WWW-Authenticate: Basic\r\n"), std::string::npos);
  EXPECT_NE(Read("plain.code"), "200");
}

// The probes answer like any path: over TLS, behind basic authentication, with their bodies.
TEST_F(WebE2E, HealthAndReadinessProbesBehindTlsAndBasicAuth) {
  testing_support::WriteTestCertificates(dir_);
  Write("web.yml",
        "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        "basic_auth_users:\n  prometheus: " +
            testing_support::BcryptHash("s3cret") + "\n");
  const std::string curl = "curl -s --max-time 10 --cacert ca.crt ";
  const std::string base = " https://localhost:2112";
  std::string then;
  for (const char* probe : {"healthy", "ready"}) {
    const std::string p = probe;
    then += curl + "-u prometheus:s3cret -o " + p + ".txt -w '%{http_code}'" + base + "/-/" + p +
            " > " + p + ".code\n" + curl + "-o /dev/null -w '%{http_code}'" + base + "/-/" + p +
            " > " + p + "-noauth.code\n" + curl + "-u prometheus:s3cret -X POST -o /dev/null " +
            "-w '%{http_code}'" + base + "/-/" + p + " > " + p + "-post.code\n";
  }
  Serve("--web.config.file " + dir_ + "/web.yml",
        curl + "-u prometheus:s3cret -o /dev/null -f" + base + "/-/ready", then);
  EXPECT_EQ(Read("healthy.code"), "200") << Read("stderr");
  EXPECT_EQ(Read("healthy.txt"), "korrin-exporter is Healthy.\n");
  EXPECT_EQ(Read("ready.code"), "200");
  EXPECT_EQ(Read("ready.txt"), "korrin-exporter is Ready.\n");
  for (const char* probe : {"healthy", "ready"}) {
    EXPECT_EQ(Read(std::string(probe) + "-noauth.code"), "401") << probe;
    EXPECT_EQ(Read(std::string(probe) + "-post.code"), "405") << probe;
  }
}

TEST_F(WebE2E, HttpsWithoutClientCertificates) {
  testing_support::WriteTestCertificates(dir_);
  Write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  const std::string curl = "curl -s --max-time 10 --cacert ca.crt -o /dev/null ";
  Serve("--web.listen-address 127.0.0.1:2112 --web.config.file " + dir_ + "/web.yml",
        curl + "-f https://127.0.0.1:2112/metrics",
        curl + "-w '%{http_code}' https://127.0.0.1:2112/metrics > ok.code\n" + curl +
            "--cert client.crt --key client.key -w '%{http_code}' "
            "https://127.0.0.1:2112/metrics > withcert.code\n" +
            curl + "--tls-max 1.1 -w '%{http_code}' https://127.0.0.1:2112/metrics > tls11.code");
  EXPECT_EQ(Read("ok.code"), "200") << Read("stderr");
  EXPECT_EQ(Read("withcert.code"), "200");
  EXPECT_EQ(Read("tls11.code"), "000");  // min_version defaults to TLS12
}

TEST_F(WebE2E, ScrapeAnswersWhile500HalfSentConnectionsAreOpen) {
  Serve("", "curl -sf -o /dev/null http://127.0.0.1:2112/metrics",
        "ulimit -n 4096 2>/dev/null\n"
        "opened=0\n"
        "for i in $(seq 500); do\n"
        "  exec {fd}<>/dev/tcp/127.0.0.1/2112 || break\n"
        "  printf 'GET /metrics HTTP/1.1\\r\\nHost: x\\r\\n' >&$fd && opened=$((opened+1))\n"
        "done\n"
        "echo $opened > opened\n"
        // A body is shared for 100 ms: the scrape below must be rendered after the connects.
        "sleep 0.3\n"
        "curl -s --max-time 20 -o scrape.txt -w '%{http_code}' http://127.0.0.1:2112/metrics "
        "> scrape.code");
  EXPECT_EQ(Read("opened"), "500\n");
  EXPECT_EQ(Read("scrape.code"), "200");
  // The exporter had every one of them open while it answered.
  const std::string scrape = Read("scrape.txt");
  const size_t at = scrape.find("\nprocess_open_fds ");
  ASSERT_NE(at, std::string::npos) << scrape;
  EXPECT_GE(std::stoi(scrape.substr(at + 18)), 500);
}

TEST_F(WebE2E, BadWebConfigIsFatal) {
  Write("web.yml", "tls_server_config:\n  cert_file: missing.crt\n  key_file: missing.key\n");
  const helpers::CommandResult r = RunBinary("-c config.yaml --web.config.file web.yml");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(Read("stderr").find("level=fatal msg=\"Unable to load web config file: web.yml: "
                                "cannot read missing.crt\""),
            std::string::npos)
      << Read("stderr");
}

}  // namespace
