// What a host meets over a year of running, against the real binary in a private network and
// mount namespace: cheap tests beside a backlog of commands, and checks that take every
// descriptor. Each case is bounded in time and prints its figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process/command_runner.h"
#include "support/e2e_sandbox.h"

namespace {

class LongLife : public testing_support::E2ESandbox {
 protected:
  void SetUp() override {
    if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
    E2ESandbox::SetUp();
  }

  // "name value" pairs the body printed, one a line.
  std::map<std::string, double> Figures() const {
    std::map<std::string, double> out;
    std::istringstream in(Read("figures"));
    std::string name;
    double value = 0;
    while (in >> name >> value) out[name] = value;
    return out;
  }
};

constexpr const char* kReady = "curl -sf -o /dev/null http://127.0.0.1:2112/-/healthy";

// Sums, in <dir>/scrape.txt, the series of a family whose metric_name starts with a prefix.
constexpr const char* kSum =
    "sum() { awk -v f=\"$1{metric_name=\\\"$2\" 'index($0, f) == 1 {s += $NF} END {print s + 0}' "
    "\"$d/scrape.txt\"; }\n";

// 300 tests that start no command beside 200 whose command works for a while, all every second,
// on a pool bounded to twice the processors in commands: the commands back up, the cheap tests
// keep their runs. With and without every processor busy.
TEST_F(LongLife, CheapTestsKeepTheirRunsBesideABacklogOfCommands) {
  WriteScript("slow.sh", "i=0; while [ $i -lt 5000 ]; do i=$((i + 1)); done\n");
  std::string config = "metrics:\n";
  for (int i = 0; i < 300; ++i) {
    config += "  - {name: c" + std::to_string(i) +
              ", type: file_dir_exist, freq: 1, params: {name: /run, component: e2e}}\n";
  }
  for (int i = 0; i < 200; ++i) {
    config += "  - {name: s" + std::to_string(i) + ", type: exec_external_script, freq: 1, " +
              "params: {scriptName: slow.sh, scriptDir: '" + dir_ + "'}}\n";
  }
  Write("config.yaml", config);
  const unsigned cpus = std::max(1U, std::thread::hardware_concurrency());
  for (const bool hog : {false, true}) {
    SCOPED_TRACE(hog ? "with every processor busy" : "on an idle machine");
    Write("figures", "");
    std::string body = kSum;
    if (hog) {
      body += "hogs=; for i in $(seq " + std::to_string(cpus) +
              "); do timeout 30 sh -c 'while :; do :; done' & hogs=\"$hogs $!\"; done\n";
    }
    // Past the start (500 tests started a few milliseconds apart) and the first backlog.
    body +=
        "sleep 5; scrape scrape.txt; a=$(sum korrin_exporter_test_runs_total c); t0=$(date +%s%N)\n"
        "most=0; threads=0; for i in $(seq 10); do sleep 1; scrape scrape.txt\n"
        "  w=$(count korrin_exporter_worker_threads); [ \"$w\" -gt \"$most\" ] && most=$w\n"
        "  t=$(awk '/^Threads/ {print $2}' /proc/$pid/status)\n"
        "  [ \"$t\" -gt \"$threads\" ] && threads=$t; done\n"
        "b=$(sum korrin_exporter_test_runs_total c); t1=$(date +%s%N)\n"
        "echo \"cheap_runs $((b - a))\" >figures; echo \"most_workers $most\" >>figures\n"
        "echo \"most_threads $threads\" >>figures\n"
        "echo \"seconds $(( (t1 - t0) / 1000000 ))e-3\" >>figures\n"
        "kill ${hogs:-} 2>/dev/null; true\n";
    RunInNamespace({.args = "-c config.yaml",
                    .ready = kReady,
                    .body = body,
                    .bash = true,
                    .timeout_seconds = 120});
    std::map<std::string, double> f = Figures();
    // Every cheap test is due once a second; a run finishing just outside the window counts in
    // the next one, so a second's worth is allowed either way.
    const double due = 300 * f.at("seconds");
    std::cout << (hog ? "busy" : "idle") << ": cheap tests ran " << f.at("cheap_runs") << " of "
              << due << " due runs; at most " << f.at("most_workers") << " workers, "
              << f.at("most_threads") << " threads\n";
    EXPECT_GE(f.at("cheap_runs"), 0.95 * due - 300) << Read("stderr").substr(0, 2000);
    EXPECT_LE(f.at("most_workers"), std::max(2U, cpus) + 1);
    EXPECT_LE(f.at("most_threads"), 2 * cpus + 4);
  }
}

// Every check hanging on a connection that never opens, the descriptors at 64: the endpoint
// keeps some of its own and every scrape is answered.
TEST_F(LongLife, ScrapesAreAnsweredWhenHangingChecksHoldEveryDescriptor) {
  std::string config = "metrics:\n";
  for (int i = 0; i < 150; ++i) {
    config += "  - {name: t" + std::to_string(i) +
              ", type: tcp_access, freq: 1, timeout: 30, params: {host: '127.0.0.1:7000'}}\n";
  }
  Write("config.yaml", config);
  // A listener that never accepts, with the smallest backlog: connections past it hang in their
  // handshake until the checks give up.
  WriteScript("never_accept.py",
              "import socket, time\n"
              "s = socket.socket()\n"
              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('127.0.0.1', 7000))\n"
              "s.listen(0)\n"
              "time.sleep(25)\n");
  const std::string body =
      "for i in $(seq 300); do [ $(ls /proc/$pid/fd | wc -l) -ge 60 ] && break; sleep 0.1; done\n"
      "for i in $(seq 5); do curl -s --max-time 2 -o /dev/null -w '%{http_code} ' "
      "http://127.0.0.1:2112/metrics; sleep 0.5; done >codes\n"
      "echo \"open $(ls /proc/$pid/fd | wc -l)\" >figures\n"
      "echo \"refused $(grep -c 'too many open files' stderr)\" >>figures\n";
  RunInNamespace({.args = "-c config.yaml",
                  .before = "python3 never_accept.py & ulimit -n 64\n",
                  .ready = kReady,
                  .body = body,
                  .bash = true,
                  .timeout_seconds = 120});
  std::map<std::string, double> f = Figures();
  std::cout << "descriptors open while the checks hang: " << f.at("open") << " of 64; "
            << f.at("refused") << " entries saying the checks found none free\n";
  EXPECT_EQ(Read("codes"), "200 200 200 200 200 ") << Read("stderr").substr(0, 2000);
  EXPECT_EQ(Read("alive"), "yes\n");
}

// A log whose bracketed stamps carry their year, read by the real binary with the real grep:
// the line inside the window counts, the one from years ago does not.
TEST_F(LongLife, ABracketedStampWithItsYearIsCounted) {
  Write("config.yaml",
        "metrics:\n  - name: stamped\n    type: grep_text\n    freq: 1\n    params:\n"
        "      logName: '" +
            dir_ +
            "/app.log'\n      grepText: ERROR\n      duration: 1h\n"
            "      timeFormat: RFC3339\n      component: e2e\n");
  const std::string body =
      "printf '[2020-01-01T00:00:00Z] ERROR old\\n[%s] ERROR now\\n' "
      "\"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" >app.log\n"
      "wait_for '^korrin_exporter_grep_text{.*metric_name=\"stamped\".*} 1$' && echo counted "
      ">figures\n";
  RunInNamespace({.args = "-c config.yaml", .ready = kReady, .body = body, .bash = true});
  EXPECT_EQ(Read("figures"), "counted\n") << Read("scrape.txt").substr(0, 4000);
}

}  // namespace
