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

// Fixture whose tests trade everything through files in dir_: a test writes its web configuration
// there, the shell snippet leaves status codes, headers and bodies there, and the assertions read
// them back once Serve has returned. A curl that fails therefore shows up as an unexpected file
// content, not as an error at the call.
class WebE2E : public testing_support::E2ESandbox {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without the privileges neither the base set-up nor the
    // test body runs. The check has to stay first for that reason.
    if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
    E2ESandbox::SetUp();
    // An empty metrics list is enough here: the tests look only at the exporter's own series. It
    // is also why --check-config is expected to report 0 tests further down.
    Write("config.yaml", "metrics: []\n");
  }

  // Starts the exporter with args in a private namespace (logging to standard error), waits
  // until `ready` (a shell command) succeeds, then runs the bash snippet `then` in dir_.
  void Serve(const std::string& args, const std::string& ready, const std::string& then) {
    // bash is requested because the snippets may use its own features: the test with half-sent
    // connections needs /dev/tcp and the {fd} form of exec. The args follow the -c option, so each
    // caller passes only what differs from a plain start.
    RunInNamespace({.args = "-c config.yaml " + args, .ready = ready, .body = then, .bash = true});
  }
};

TEST_F(WebE2E, ScrapesOverIpv6AndIpv4Loopback) {
  // The -f flag makes curl fail on an HTTP error status, so readiness means a successful scrape
  // and not just an open port. In the snippet, -g stops curl from reading the brackets of [::1] as
  // a pattern, and -w prints the status without a newline, so the code files compare equal to bare
  // strings such as "200".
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
  // Puts the server, client, rogue and CA files used below into dir_, where the snippets also run,
  // so the bare file names given to curl resolve.
  testing_support::WriteTestCertificates(dir_);
  Write("web.yml",
        "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
        "basic_auth_users:\n  prometheus: " +
            testing_support::BcryptHash("s3cret") + "\n");
  // The pieces are glued together as text: the trailing space here and the leading space in url
  // keep the arguments apart. The --max-time limit keeps a stalled handshake from hanging the
  // test.
  const std::string curl = "curl -s --max-time 10 --cacert ca.crt ";
  const std::string url = " https://localhost:2112/metrics";
  const std::string cert = "--cert client.crt --key client.key ";
  // The readiness command must present both the client certificate and the password, since a
  // request lacking either is refused and curl -f would never succeed. The snippet then drops or
  // spoils one credential at a time, so each refusal has a single cause. The [::1] request also
  // has curl check the server certificate against that address.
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
  // With --compressed curl asks for an encoded body and decodes it before saving, so finding a
  // plain metric name shows that whatever encoding was used survived the round trip.
  EXPECT_NE(Read("ok.txt").find("promhttp_metric_handler_requests_total"), std::string::npos);
  EXPECT_EQ(Read("v6.code"), "200");
  // Without a certificate, or with one the CA did not sign, the handshake fails: no answer.
  EXPECT_EQ(Read("nocert.code"), "000");
  // curl writes 000 as the status when it received no HTTP response at all, which sets a refused
  // handshake apart from a 401.
  EXPECT_EQ(Read("rogue.code"), "000");
  EXPECT_EQ(Read("wrong.code"), "401");
  EXPECT_EQ(Read("wrong.txt"), "Unauthorized\n");
  // Including the line ending in the search pins the whole header value: nothing, such as a realm,
  // may follow Basic.
  EXPECT_NE(Read("wrong.head").find("WWW-Authenticate: Basic\r\n"), std::string::npos);
  EXPECT_EQ(Read("missing.code"), "401");
  EXPECT_NE(Read("missing.head").find("WWW-Authenticate: Basic\r\n"), std::string::npos);
  // Plain HTTP sent to the TLS port may end in an error status or in no answer, so the check only
  // rules out a successful scrape.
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
  // Adds three requests per probe: a GET with the password, a GET without it and a POST with it.
  // For "ready" the results land in ready.txt and ready.code, ready-noauth.code, and
  // ready-post.code.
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
    // The POST carries valid credentials, so 405 comes from the method and cannot be masked by a
    // 401.
    EXPECT_EQ(Read(std::string(probe) + "-post.code"), "405") << probe;
  }
}

TEST_F(WebE2E, HttpsWithoutClientCertificates) {
  testing_support::WriteTestCertificates(dir_);
  Write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  const std::string curl = "curl -s --max-time 10 --cacert ca.crt -o /dev/null ";
  // No client_auth_type is set, so a client without a certificate must get through, and one that
  // has a certificate to offer must not be turned away. The last request caps curl at TLS 1.1 to
  // leave no protocol version in common.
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
  // Each pass lets bash pick a new descriptor, which stays open until the shell exits, so the
  // connections pile up. The request sent lacks the blank line that ends the headers, so it is
  // never complete. The doubled backslashes leave \r\n for bash's printf to expand. A failed
  // connect ends the loop and a failed write is not counted, so the file says 500 only if all of
  // them succeeded.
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
  // The leading newline and trailing space select the sample line and pass over the HELP and TYPE
  // comments, where the name follows other words.
  const size_t at = scrape.find("\nprocess_open_fds ");
  // Must stop the test here: npos + 18 would wrap round to 17 and the next line would parse
  // unrelated text.
  ASSERT_NE(at, std::string::npos) << scrape;
  // The searched text is 18 characters long, newline and space included, so the number starts at
  // at + 18; "\nprocess_open_fds 512\n" gives 512. The bound is a minimum because the exporter
  // holds other descriptors too, such as its listening socket.
  EXPECT_GE(std::stoi(scrape.substr(at + 18)), 500);
}

TEST_F(WebE2E, BadWebConfigIsFatal) {
  Write("web.yml", "tls_server_config:\n  cert_file: missing.crt\n  key_file: missing.key\n");
  // The path is given as a bare name, and the expected message repeats it in that form.
  const helpers::CommandResult r = RunBinary("-c config.yaml --web.config.file web.yml");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(Read("stderr").find("level=fatal msg=\"Unable to load web config file: web.yml: "
                                "cannot read missing.crt\""),
            std::string::npos)
      << Read("stderr");
}

// Web configuration files as other exporters' hosts share them, good and bad: start-up and
// --check-config read each one alike. A file start-up refuses ends it with its one fatal entry
// and status 1, and --check-config reports that same entry with status 1; a file it serves with
// passes --check-config.
TEST_F(WebE2E, StartUpAndCheckConfigAgreeOnEveryWebFile) {
  testing_support::WriteTestCertificates(dir_);
  // Hashed once and shared by the cases, which only need a well-formed entry because no request is
  // sent.
  const std::string hash = testing_support::BcryptHash("secret", 10);
  const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  // The fatal text is written as it appears inside the quoted msg field, so inner quotes keep
  // their backslashes; the raw string literals below preserve them.
  struct Case {
    std::string name;
    std::string text;
    std::string fatal;  // empty: serves
  };
  // The first three files serve and the rest are refused. Cases that append to tls rely on it
  // ending in a newline with its section still open, so a line indented by two spaces becomes
  // another key of tls_server_config.
  const std::vector<Case> cases = {
      {"the format's documented example",
       tls + "basic_auth_users:\n  alice: " + hash + "\n  bob: " + hash + "\n", ""},
      {"a fleet's file, every key",
       "tls_server_config:\n"
       "  cert_file: server.crt\n"
       "  key_file: server.key\n"
       "  client_auth_type: RequireAndVerifyClientCert\n"
       "  client_ca_file: ca.crt\n"
       "  client_allowed_sans: [prometheus, 127.0.0.1]\n"
       "  min_version: TLS12\n"
       "  max_version: TLS13\n"
       "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]\n"
       "  curve_preferences: [X25519, CurveP256]\n"
       "  prefer_server_cipher_suites: false\n"
       "http_server_config:\n"
       "  http2: false\n"
       "  headers:\n"
       "    Content-Security-Policy: \"default-src 'none'\"\n"
       "    Strict-Transport-Security: max-age=31536000\n"
       "    X-Content-Type-Options: nosniff\n"
       "    X-Frame-Options: sameorigin\n"
       "    X-XSS-Protection: \"0\"\n"
       "rate_limit:\n  interval: 1s\n  burst: 50\n"
       "basic_auth_users:\n  prometheus: " +
           hash + "\n",
       ""},
      {"headers and a rate limit over plain HTTP",
       "http_server_config:\n  headers: {X-Frame-Options: deny}\nrate_limit: {interval: 0, burst: "
       "0}\n",
       ""},
      {"a misspelt key", "tls_server_config:\n  cert_file: server.crt\n  keyfile: server.key\n",
       R"(unknown or unsupported key \"keyfile\" in tls_server_config; did you mean \"key_file\"?)"},
      {"a suite Go does not offer", tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "unknown cipher: TLS_RSA_WITH_RC4_128_SHA"},
      {"a curve Go does not offer", tls + "  curve_preferences: [secp256k1]\n",
       "unknown curve: secp256k1"},
      {"a header others may not set", "http_server_config:\n  headers: {Server: korrin}\n",
       R"(HTTP header \"Server\" can not be configured)"},
      {"a rate limit that is not a span", "rate_limit: {interval: often, burst: 1}\n",
       R"(\"interval\" in rate_limit: time: invalid duration \"often\")"},
      {"a key that is not the certificate's",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
       "cert_file and key_file: key values mismatch"},
      {"a missing certificate file",
       "tls_server_config:\n  cert_file: gone.crt\n  key_file: server.key\n",
       "cannot read gone.crt"},
  };
  for (const Case& c : cases) {
    // All cases share the same assertions, so the name in the trace is what tells which file
    // failed.
    SCOPED_TRACE(c.name);
    Write("web.yml", c.text);
    const helpers::CommandResult check =
        RunBinary("--check-config -c config.yaml --web.config.file web.yml");
    // Kept in a variable because the later start-up run is read from the same stderr file.
    const std::string check_err = Read("stderr");
    if (c.fatal.empty()) {
      EXPECT_EQ(check.exit_status, 0) << check_err;
      EXPECT_EQ(Read("stdout"), "configuration OK: 0 tests\n");
      // The wait is a plain sleep and not a request, since the files differ in the TLS,
      // certificate and password they demand. One second gives a start-up failure time to show,
      // and the alive file then tells whether the process is still running.
      RunInNamespace({.args = "-c config.yaml --web.config.file web.yml", .ready = "sleep 1"});
      EXPECT_EQ(Read("alive"), "yes\n") << Read("stderr");
      EXPECT_EQ(Read("stderr").find("level=fatal"), std::string::npos) << Read("stderr");
      continue;
    }
    // Ends with the closing quote, so the message must stop where the case says; for the last case
    // it finishes with web.yml: cannot read gone.crt and then the quote.
    const std::string entry =
        "level=fatal msg=\"Unable to load web config file: web.yml: " + c.fatal + "\"";
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_NE(check_err.find(entry), std::string::npos) << check_err;
    // A refused file makes the binary exit by itself, so it can be run directly, with no readiness
    // wait, and its exit status compared.
    const helpers::CommandResult start = RunBinary("-c config.yaml --web.config.file web.yml");
    EXPECT_EQ(start.exit_status, 1);
    EXPECT_NE(Read("stderr").find(entry), std::string::npos) << Read("stderr");
  }
}

}  // namespace
