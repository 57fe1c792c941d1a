// The real binary against the clients an exposed endpoint meets: each case starts the exporter in
// a private network and mount namespace (its own port 2112, loopback only), scrapes it well from
// 127.0.0.2 before, during and after the attack, and checks what the attack left behind. Every
// attack is bounded in connections and time (tests/tools/hostile_client.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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

  // tests tests whose long names make a scrape body of about 4 kB a test (7.8 MB at 2,000): what
  // 10,000 tests weigh, started in a fifth of the time.
  static std::string HeavyConfig(int tests) {
    std::string text = "metrics:\n";
    for (int i = 0; i < tests; ++i) {
      text +=
          "  - name: t" + std::to_string(i) + "-" + std::string(600, 'x') +
          "\n    type: file_dir_exist\n    freq: 30\n    params: {name: /run/f, component: e2e}\n";
    }
    return text;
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

  // With config_text, that configuration instead of c.tests plain tests.
  Outcome Run(const Case& c, const std::string& config_text = "") {
    Write("config.yaml", config_text.empty() ? Config(c.tests) : config_text);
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

// The certificate authority of WriteTestCertificates, read back to sign renewals.
testing_support::TestCertificate TestCa(const std::string& dir) {
  const auto read = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return {read("ca.crt"), read("ca.key")};
}

// Lines of "name value" the attack printed: every value of name, in order.
std::vector<double> Values(const std::string& text, const std::string& name) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string word;
  double v = 0;
  while (in >> word) {
    if (word == name && in >> v) out.push_back(v);
  }
  return out;
}

// What an operator changes and what other clients do must not cost Prometheus its scrapes: the web
// configuration follows its files and reloads; no client's slowness or flood holds another's
// scrape.
TEST_F(HostileClients, WebConfigurationChangesAndSlowClientsLeaveScrapesServed) {
  const testing_support::TestCertificate ca = TestCa(dir_);
  const testing_support::TestCertificate renewed = testing_support::MakeCertificate(
      {.common_name = "renewed", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}, &ca);
  Write("renewed.crt", renewed.cert_pem);
  Write("renewed.key", renewed.key_pem);
  Write("web2.yml",
        "basic_auth_users:\n  prometheus: " + testing_support::BcryptHash("s3cret", 10) +
            "\n  late: " + testing_support::BcryptHash("n3w2", 10) + "\n");
  const std::string https = "--cacert ca.crt https://localhost:$port";
  // A hundred requests on one kept-alive connection; prints "status count" lines.
  const std::string hundred_requests =
      "curl -s --cacert ca.crt -w '%{http_code}\\n' $(for i in $(seq 100); do echo -o /dev/null "
      "https://localhost:$port/-/healthy; done) | sort | uniq -c | awk '{print $2, $1}'\n";
  const std::string shared_format = TlsWeb(
      "  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n"
      "  curve_preferences: [CurveP256]\n"
      "  prefer_server_cipher_suites: true\n"
      "http_server_config:\n  http2: true\n"
      "  headers: {X-Frame-Options: deny, X-Content-Type-Options: nosniff}\n"
      "rate_limit: {interval: 100ms, burst: 10}\n");
  const std::string mixed_costs =
      "basic_auth_users:\n  prometheus: " + testing_support::BcryptHash("s3cret", 10) +
      "\n  dear: " + testing_support::BcryptHash("d3ar", 12) + "\n";
  // Another address, 127.0.0.2, scraping five times half a second apart, each given 1 s.
  const std::string other_scrapes =
      "sleep 4; for i in 1 2 3 4 5; do curl -s --max-time 1 --interface 127.0.0.2 -o /dev/null "
      "-w '%{http_code} ' http://127.0.0.1:2112/metrics; sleep 0.5; done";
  const auto others_served = [](const Outcome& o) {
    EXPECT_EQ(o.during, "200 200 200 200 200 ") << o.attack;
    // Bodies held for clients that do not read stay bounded.
    EXPECT_LT(o.rss_peak - o.rss_before, 160 * 1024) << o.rss_before;
  };
  // The exporter's own CPU ticks (1/100 s) over five seconds.
  const std::string cpu_ticks =
      "t() { awk '{print $14 + $15}' /proc/$pid/stat; }; a=$(t); sleep 5; echo $(( $(t) - a ))";
  const std::vector<Case> cases = {
      {"certificate renamed over", TlsWeb(), 0,
       "served() { openssl s_client -connect 127.0.0.1:$port -servername localhost </dev/null "
       "2>/dev/null | openssl x509 -noout -subject 2>/dev/null; }\n"
       "served; mv -f renewed.crt server.crt; mv -f renewed.key server.key\n"
       "t0=$(date +%s%N)\n"
       "for i in $(seq 60); do s=$(served); case \"$s\" in *renewed*) break;; esac; sleep 0.05; "
       "done\n"
       "echo \"$s after $(( ($(date +%s%N) - t0) / 100000000 ))\"",
       "",
       [](const Outcome& o) {
         ASSERT_EQ(o.attack.rfind("subject=CN = localhost\nsubject=CN = renewed after ", 0), 0u)
             << o.attack;
         // Tenths of a second from the rename to the new certificate.
         EXPECT_LT(std::stoi(o.attack.substr(o.attack.rfind(' ') + 1)), 20) << o.attack;
       }},
      {"password changed, then SIGHUP", Users(), 0,
       "cp web2.yml web.yml; kill -HUP $pid; sleep 1\n"
       "for pw in n3w n3w2; do curl -s -o /dev/null -w '%{http_code} ' -u late:$pw "
       "http://127.0.0.1:$port/metrics; done",
       "", [](const Outcome& o) { EXPECT_EQ(o.attack, "401 200 "); }},
      {"bad web file on reload", Users(), 0,
       "printf 'basic_auth_users:\\n  prometheus: plain\\n' >web.yml\n"
       "curl -s -X POST -u prometheus:s3cret -w '%{http_code}\\n' "
       "http://127.0.0.1:$port/-/reload\n"
       "curl -s -u prometheus:s3cret http://127.0.0.1:$port/metrics | "
       "grep '^korrin_exporter_web_config_last_reload_successful '",
       "",
       [](const Outcome& o) {
         EXPECT_EQ(o.attack,
                   "web.yml: basic_auth_users: the password of prometheus is not a bcrypt hash\n"
                   "500\nkorrin_exporter_web_config_last_reload_successful 0\n");
         EXPECT_NE(o.stderr_text.find("msg=\"Unable to reload web config file\""),
                   std::string::npos)
             << o.stderr_text;
       }},
      {"a web file shared with other exporters", shared_format, 0,
       // After the good scrape a second in, which the flood would otherwise take tokens from.
       "sleep 1.5\n" + hundred_requests + "curl -sI " + https +
           "/metrics | grep -i '^x-' | tr -d '\\r'\n"
           "for c in ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384; do\n"
           "  openssl s_client -connect 127.0.0.1:$port -tls1_2 -cipher $c </dev/null 2>/dev/null "
           "| grep -c 'Cipher is '\"$c\"; done\n"
           "openssl s_client -connect 127.0.0.1:$port -groups P-384 </dev/null 2>/dev/null | "
           "grep -c 'Cipher is [A-Z]'; sleep 3",
       "",
       [](const Outcome& o) {
         ASSERT_FALSE(Values(o.attack, "200").empty()) << o.attack;
         ASSERT_FALSE(Values(o.attack, "429").empty()) << o.attack;
         EXPECT_LT(Values(o.attack, "200")[0], 100) << o.attack;
         EXPECT_NE(o.attack.find("\nX-Frame-Options: deny\nX-Content-Type-Options: nosniff\n"
                                 "1\n0\n0\n"),
                   std::string::npos)
             << o.attack;
       }},
      {"40 clients from one address that never read, a 7.8 MB body", "", 2000,
       "$hostile no-read 127.0.0.1 127.0.0.1 $port 40 9", other_scrapes,
       [&](const Outcome& o) {
         EXPECT_EQ(o.attack, "connected 40\n");
         others_served(o);
       }},
      {"400 clients from one address that never read, a 7.8 MB body", "", 2000,
       "$hostile no-read 127.0.0.1 127.0.0.1 $port 400 9", other_scrapes,
       [&](const Outcome& o) {
         EXPECT_EQ(o.attack, "connected 400\n");
         others_served(o);
       }},
      {"a pipeliner that never reads", "", 100, "$hostile pipeline 127.0.0.1 $port 10000 8",
       cpu_ticks,
       [](const Outcome& o) {
         // Under 1 % of a core: 5 ticks in 5 s.
         EXPECT_LE(std::stoi(o.during), 5) << o.attack;
       }},
      {"five reloads a second", "", 10,
       "for i in $(seq 50); do curl -s -o /dev/null -X POST http://127.0.0.1:$port/-/reload; "
       "sleep 0.2; done",
       "for i in $(seq 100); do curl -s --interface 127.0.0.2 -o /dev/null -w '%{time_total}\\n' "
       "http://127.0.0.1:$port/metrics; sleep 0.05; done | sort -n | sed -n 99p",
       [](const Outcome& o) {
         std::cout << "scrape p99 during five reloads a second: " << o.during;
         // The old loops ran each reload themselves: a median of half a second.
         EXPECT_LT(std::stod(o.during), 0.05) << o.during;
       }},
      {"users with hashes of different costs", mixed_costs, 0,
       "for i in $(seq 10); do\n"
       "  curl -s -o /dev/null --interface 127.0.0.$((10 + i)) -u nobody:x -w 'unknown "
       "%{time_total}\\n' http://127.0.0.1:$port/metrics\n"
       "  curl -s -o /dev/null --interface 127.0.0.$((30 + i)) -u dear:x -w 'known "
       "%{time_total}\\n' http://127.0.0.1:$port/metrics\n"
       "done\n"
       "curl -s -o /dev/null -w 'nul %{http_code}\\n' -H \"Authorization: Basic $(printf "
       "'prometheus:s3cret\\0x' | base64)\" http://127.0.0.1:$port/metrics",
       "",
       [](const Outcome& o) {
         const std::vector<double> unknown = Values(o.attack, "unknown");
         const std::vector<double> known = Values(o.attack, "known");
         ASSERT_EQ(unknown.size(), 10u) << o.attack;
         ASSERT_EQ(known.size(), 10u) << o.attack;
         // Overlapping ranges: an answer's time does not tell whether the user exists.
         EXPECT_GE(*std::max_element(unknown.begin(), unknown.end()),
                   *std::min_element(known.begin(), known.end()))
             << o.attack;
         EXPECT_GE(*std::max_element(known.begin(), known.end()),
                   *std::min_element(unknown.begin(), unknown.end()))
             << o.attack;
         EXPECT_NE(o.attack.find("nul 401\n"), std::string::npos) << o.attack;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool heavy = c.name.find("7.8 MB body") != std::string::npos;
    const Outcome o = Run(c, heavy ? HeavyConfig(c.tests) : "");
    std::cout << c.name << ": private " << o.rss_before << " kB before, at most " << o.rss_peak
              << " kB during, " << o.rss_after << " kB after\n";
    EXPECT_TRUE(o.alive) << o.stderr_text.substr(0, 4000);
    EXPECT_EQ(o.good, "200\n200\n200\n200\n200\n") << o.stderr_text.substr(0, 4000);
    c.check(o);
  }
}

}  // namespace
