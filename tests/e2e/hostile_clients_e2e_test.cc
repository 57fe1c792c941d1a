// The real binary against the clients an exposed endpoint meets: each case starts the exporter in
// a private network and mount namespace (its own port 2112, loopback only), scrapes it well from
// 127.0.0.2 before, during and after the attack, and checks what the attack left behind. Every
// attack is bounded in connections and time (tests/tools/hostile_client.cc).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/command_runner.h"
#include "support/certificates.h"
#include "support/e2e_sandbox.h"
#include "support/password_hash.h"

namespace {

struct Outcome {
  std::string attack;   // what the attack printed
  std::string during;   // what the case's own command during the attack printed
  std::string good;     // status codes of the good scrapes, one a line
  bool alive = false;   // the exporter still ran afterwards
  long rss_before = 0;  // private kB, before the attack
  long rss_peak = 0;    // kB, most seen during the attack and two seconds after
  long rss_after = 0;   // kB, after the attack and the good scrapes after it
  std::string stderr_text;
};

struct Case {
  std::string name;
  std::string web;     // web config file text; empty for plain HTTP without authentication
  int tests = 0;       // file_dir_exist tests in the configuration
  std::string attack;  // bash; $hostile is the client, $port the exporter's port
  std::string during;  // bash run a second into the attack
  std::function<void(const Outcome&)> check;
};

class HostileClients : public testing_support::E2ESandbox {
 protected:
  void SetUp() override {
    if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
    E2ESandbox::SetUp();
    testing_support::WriteTestCertificates(dir_);
  }

  static std::string Config(int tests) {
    std::string text = "metrics:\n";
    if (tests == 0) return "metrics: []\n";
    for (int i = 0; i < tests; ++i) {
      text += "  - name: t" + std::to_string(i) +
              "\n    type: file_dir_exist\n    freq: 30\n    params: {name: /run/f" +
              std::to_string(i) + ", component: e2e}\n";
    }
    return text;
  }

  Outcome Run(const Case& c) {
    Write("config.yaml", Config(c.tests));
    Write("web.yml", c.web);
    const bool tls = c.web.find("tls_server_config") != std::string::npos;
    std::string good = "curl -s --max-time 5 --interface 127.0.0.2 -o /dev/null ";
    if (tls) good += "--cacert ca.crt ";
    if (c.web.find("basic_auth_users") != std::string::npos) good += "-u prometheus:s3cret ";
    good += tls ? "https://localhost:2112/metrics" : "http://127.0.0.1:2112/metrics";
    std::string body = "good() { " + good + " -w '%{http_code}\\n' >>good; }\n";
    // Private memory: what the exporter alone holds. Resident memory would also count library
    // code the handshakes page in, clean and shared, which no trim gives back or needs to.
    body += "rss() { awk '/^Private_Dirty/ {print $2}' /proc/$pid/smaps_rollup; }\n";
    body += "good; good; rss >rss.before\n";
    body += "( " + c.attack + " ) >attack.out 2>&1 &\napid=$!\n";
    body +=
        "( while kill -0 $apid 2>/dev/null; do rss; sleep 0.05; done\n"
        "  for i in $(seq 40); do rss; sleep 0.05; done ) >rss.samples &\nspid=$!\n";
    body += "sleep 1; good\n( :; " + c.during + " ) >during.out 2>&1\n";
    body += "wait $apid\nwait $spid\ngood; good\nrss >rss.after\n";
    RunInNamespace({
        .args = "-c config.yaml --web.config.file web.yml",
        .before = "rm -f good alive rss.* attack.out during.out\nulimit -n 65536 2>/dev/null\n"
                  "port=2112\nhostile='" KORRIN_HOSTILE_CLIENT "'\n",
        .ready = good + " -f",
        .body = body,
        .bash = true,
        .timeout_seconds = 600,
    });
    Outcome o;
    o.attack = Read("attack.out");
    o.during = Read("during.out");
    o.good = Read("good");
    o.alive = Read("alive") == "yes\n";
    o.stderr_text = Read("stderr");
    o.rss_before = std::atol(Read("rss.before").c_str());
    o.rss_after = std::atol(Read("rss.after").c_str());
    std::istringstream samples(Read("rss.samples"));
    for (long kb = 0; samples >> kb;) o.rss_peak = std::max(o.rss_peak, kb);
    return o;
  }
};

std::string Users() {
  return "basic_auth_users:\n  prometheus: " + testing_support::BcryptHash("s3cret", 10) +
         "\n  late: " + testing_support::BcryptHash("n3w", 10) + "\n";
}

std::string TlsWeb(const std::string& extra = "") {
  return "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + extra;
}

// Each request on its own connection; prints its name and the status code answered.
constexpr const char* kParsingCases = R"sh(raw() {
  exec 3<>/dev/tcp/127.0.0.1/$port
  printf "$2" >&3
  echo "$1 $(head -c 12 <&3 | cut -c10-12)"
  exec 3<&-
}
get='GET /metrics HTTP/1.1\r\nHost: x\r\n'
raw lengths "${get}Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"
raw xchunked "${get}Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n"
raw colon "${get}Accept : */*\r\n\r\n"
raw fold "${get}Accept: a\r\n b\r\n\r\n"
raw nul "${get}Accept: a\0b\r\n\r\n"
raw lf 'GET /metrics HTTP/1.1\nHost: x\n\n'
raw version 'GET /metrics HTTP/1.2\r\nHost: x\r\n\r\n'
raw trace 'TRACE /metrics HTTP/1.1\r\nHost: x\r\n\r\n'
raw post 'POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n'
raw reload 'GET /-/reload HTTP/1.1\r\nHost: x\r\n\r\n'
raw good "${get}\r\n"
)sh";

TEST_F(HostileClients, LeaveTheExporterServingGoodScrapes) {
  const std::vector<Case> cases = {
      {"TLS hello then close, 2000 times", TlsWeb(), 0, "$hostile tls-hello 127.0.0.1 $port 2000",
       "", [](const Outcome& o) { EXPECT_EQ(o.attack, "sent 2000\n"); }},
      // A header line every 3 s: never idle for long, but the head never ends.
      // A burst of connections: what they held goes back once they have gone.
      {"2000 idle TLS connections from 8 addresses", TlsWeb(), 0,
       // (then long enough for the trim that runs every five seconds)
       "$hostile tls-idle 127.0.0.1 $port 2000 4; sleep 6", "",
       [](const Outcome& o) {
         EXPECT_EQ(o.attack, "held 2000\n");
         // Most of what the burst took is given back (it was all kept).
         EXPECT_LT(o.rss_after - o.rss_before, (o.rss_peak - o.rss_before) / 3);
       }},
      // Each would be a body of a few hundred kilobytes, rendered and queued for nobody.
      {"GET then close, 1000 times, 2000 tests", "", 2000,
       "$hostile get-close 127.0.0.1 $port 1000", "",
       [](const Outcome& o) {
         EXPECT_EQ(o.attack, "sent 1000\n");
         EXPECT_GT(o.rss_before, 0);
         EXPECT_LT(o.rss_peak, 2 * o.rss_before + 20 * 1024) << o.rss_before;
       }},
      {"300 clients trickling a request", "", 0, "$hostile trickle 127.0.0.1 $port 300 3 30", "",
       [](const Outcome& o) { EXPECT_EQ(o.attack, "opened 300 closed 300\n"); }},
      // Prometheus's password is checked while another address guesses as fast as it can, on
      // more connections than the old shared queue of 64 checks held.
      {"wrong-password flood", Users(), 0,
       "$hostile flood 127.0.0.1 127.0.0.1 $port 100 6 prometheus:guess",
       "curl -s --max-time 3 --interface 127.0.0.2 -u late:n3w -o /dev/null -w '%{http_code}' "
       "http://127.0.0.1:2112/metrics",
       [](const Outcome& o) {
         EXPECT_EQ(o.during, "200");
         // Refused as wrong, or told to come back; never let in, never unanswered.
         EXPECT_EQ(o.attack.find("200:"), std::string::npos) << o.attack;
         EXPECT_EQ((" " + o.attack).find(" 0:"), std::string::npos) << o.attack;
         EXPECT_NE(o.attack.find("401:"), std::string::npos) << o.attack;
       }},
      {"requests two readers could take two ways", "", 0, kParsingCases, "",
       [](const Outcome& o) {
         EXPECT_EQ(o.attack,
                   "lengths 400\nxchunked 400\ncolon 400\nfold 400\nnul 400\nlf 400\n"
                   "version 505\ntrace 405\npost 405\nreload 405\ngood 200\n");
       }},
      {"plain HTTP to the HTTPS port", TlsWeb(), 0,
       "curl -s -o plain.txt -w '%{http_code} ' http://127.0.0.1:$port/metrics; cat plain.txt", "",
       [](const Outcome& o) {
         EXPECT_EQ(o.attack, "400 Client sent an HTTP request to an HTTPS server.\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Run(c);
    std::cout << c.name << ": private " << o.rss_before << " kB before, at most " << o.rss_peak
              << " kB during, " << o.rss_after << " kB after\n";
    EXPECT_TRUE(o.alive) << o.stderr_text;
    // Two before, one during, two after: every one answered.
    EXPECT_EQ(o.good, "200\n200\n200\n200\n200\n") << o.stderr_text;
    c.check(o);
  }
}

}  // namespace
