// The real binary under faults of what it runs and reads: a command that never ends, commands
// and files that hold binary garbage, commands killed by a signal, a status file renamed over and
// rewritten while the checks read it. Each run happens inside a private network and mount
// namespace (unshare, as root) with stand-in tools first on PATH; every wait is bounded and
// polled, and every scrape is read back by promtool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/process/command_runner.h"
#include "support/e2e_sandbox.h"
#include "support/fakes.h"

namespace {

namespace fs = std::filesystem;

class FaultsE2E : public testing_support::E2ESandbox {
 protected:
  void SetUp() override {
    E2ESandbox::SetUp();
    fs::create_directories(dir_ + "/bin");
  }

  // Runs `body` inside a private namespace with the exporter started on `config` as $pid and
  // <dir>/bin first on its PATH; an empty /run keeps syslog out of reach. Afterwards <dir>/alive
  // holds "yes" when the exporter was still running at the end.
  helpers::CommandResult Serve(const std::string& config, const std::string& body) {
    return RunInNamespace({.args = "-c '" + config + "'", .body = body});
  }

  std::string Test(const std::string& name, const std::string& type, const std::string& params) {
    return "  - {name: " + name + ", type: " + type + ", freq: 1, params: {" + params + "}}\n";
  }
  std::string Script(const std::string& name) {
    return "scriptName: " + name + ", scriptDir: '" + dir_ + "'";
  }
  // promtool judged every scrape it was given, and at least `scrapes` of them.
  void ExpectValidScrapes(size_t scrapes) {
    const std::string verdicts = Read("promtool.txt");
    size_t judged = 0;
    for (size_t at = verdicts.find("== "); at != std::string::npos;
         at = verdicts.find("== ", at + 3)) {
      ++judged;
    }
    EXPECT_GE(judged, scrapes) << verdicts;
    EXPECT_EQ(verdicts.find("INVALID"), std::string::npos) << verdicts;
  }
};

std::string RunsOf(const std::string& name, const std::string& type) {
  return "korrin_exporter_test_runs_total{metric_name=\"" + name + "\",metric_type=\"" + type +
         "\",subsystem=\"e2e\"}";
}

// A command that never ends (and has no timeout) holds only its own test: the exporter keeps
// answering scrapes, the other tests keep running, the hung test starts no second copy and counts
// the ticks it drops.
TEST_F(FaultsE2E, ACommandThatNeverEndsHoldsOnlyItsOwnTest) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  WriteScript("hang.sh", "exec " + Sleeper() + "\n");
  Write("status", "ready\n");
  const std::string config =
      Write("config.yaml",
            "subsystem: e2e\nmetrics:\n" + Test("hang", "exec_external_script", Script("hang.sh")) +
                Test("steady", "process_check", "processName: korrin-nothing") +
                Test("status", "read_statusfile", "filepath: '" + dir_ + "/status'"));
  const std::string steady = "'" + RunsOf("steady", "process_check") + "'";
  const std::string status = "'" + RunsOf("status", "read_statusfile") + "'";
  const std::string dropped = "'korrin_exporter_test_ticks_dropped_total{metric_name=\"hang\"'";
  Serve(config,
        "for i in $(seq 100); do pgrep -f \"$d/sleeper\" >/dev/null && break; sleep 0.1; done\n"
        "wait_for " +
            steady + "' [1-9]'\n" + "first=$(count " + steady + ")\n" +
            "answered=0\n"
            "for i in $(seq 300); do\n"
            "  scrape scrape.txt && answered=$((answered + 1))\n"
            "  [ \"$(count " +
            steady + ")\" -ge $((first + 3)) ] && [ \"$(count " + status +
            ")\" -ge 3 ] && [ \"$(count " + dropped +
            ")\" -ge 2 ] && break\n"
            "  sleep 0.1\n"
            "done\n"
            "echo \"$first\" >\"$d/first\"\necho \"$answered\" >\"$d/answered\"\n"
            "cp \"$d/scrape.txt\" \"$d/last.txt\"\nvalid last.txt\n"
            "pgrep -f \"$d/sleeper\" | wc -l >\"$d/running\"\n");
  const std::string last = Read("last.txt");
  const std::string runs = "korrin_exporter_test_runs_total{metric_name=\"";
  const std::string labels = "\",subsystem=\"e2e\"} ";
  EXPECT_EQ(Read("alive"), "yes\n") << Read("stderr");
  ASSERT_NE(last.find(runs + "steady\",metric_type=\"process_check" + labels), std::string::npos)
      << last;
  const auto value = [&](const std::string& series) {
    return testing_support::ExposedValue(last, series).value_or(-1.0);
  };
  EXPECT_GE(value(runs + "steady\",metric_type=\"process_check" + labels),
            std::stod(Read("first")) + 3)
      << last;
  EXPECT_GE(value(runs + "status\",metric_type=\"read_statusfile" + labels), 3);
  // The hung test never finished a run, started no second copy, and says it dropped ticks.
  EXPECT_EQ(value(runs + "hang\",metric_type=\"exec_external_script" + labels), 0);
  EXPECT_GE(value("korrin_exporter_test_ticks_dropped_total{metric_name=\"hang\","
                  "metric_type=\"exec_external_script" +
                  labels),
            2);
  EXPECT_EQ(Read("running"), "1\n");
  EXPECT_GT(std::stoi(Read("answered")), 0);
  ExpectValidScrapes(1);
  // Stopping the exporter stopped the hung command too.
  EXPECT_EQ(Leftovers(), "");
}

// Binary garbage and invalid UTF-8 from commands (pillar answers, a script's output, grep lines)
// and in a status file that becomes a label value: every scrape stays valid, the status file's
// series is written once, and the status page stays valid UTF-8.
TEST_F(FaultsE2E, GarbageFromCommandsAndFilesKeepsTheScrapeValid) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  const std::string garbage =
      std::string("\xff\xfe\x00\x01\x1b[31m\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80", 19) +
      "\"quoted\\ \t{brace}=\x7f\xc0\xaf\n";
  Write("garbage", garbage);
  WriteScript("bin/salt-call", "cat '" + dir_ + "/garbage'\nprintf \"{'local': '\"\ncat '" + dir_ +
                                   "/garbage'\nprintf \"'}\"\n");
  WriteScript("print-garbage.sh", "cat '" + dir_ + "/garbage'\nhead -c 4096 /dev/urandom\n");
  Write("status", garbage);
  Write("app.log", garbage + garbage);
  const std::string config = Write(
      "config.yaml",
      "subsystem: e2e\nmetrics:\n" +
          Test("status", "read_statusfile", "filepath: '" + dir_ + "/status', component: web") +
          Test("script", "exec_external_script", Script("print-garbage.sh")) +
          Test("pillar", "rdsenabled_check", "component: db") +
          Test("grep", "grep_text",
               "grepText: quoted, logName: '" + dir_ + "/app.log', duration: 5m") +
          Test("errors", "error_check",
               "grepText: quoted, logName: '" + dir_ + "/app.log', duration: 5m"));
  Serve(config,
        "wait_for '" + RunsOf("status", "read_statusfile") + " [3-9]' && wait_for '" +
            RunsOf("pillar", "rdsenabled_check") + " [3-9]' && wait_for '" +
            RunsOf("script", "exec_external_script") + " [3-9]'\n" +
            "for i in 1 2 3; do scrape \"scrape-$i.txt\" && valid \"scrape-$i.txt\"; sleep 1; "
            "done\n"
            "curl -sf -m 10 http://127.0.0.1:2112/ -o \"$d/page.html\"\n"
            "iconv -f UTF-8 -t UTF-8 \"$d/page.html\" >/dev/null 2>&1 && echo utf8 "
            ">\"$d/page-utf8\"\n");
  EXPECT_EQ(Read("alive"), "yes\n") << Read("stderr");
  ExpectValidScrapes(3);
  const std::string scrape = Read("scrape-3.txt");
  ASSERT_NE(scrape.find("korrin_exporter_build_info"), std::string::npos) << Read("stderr");
  // One series for the status file, whatever bytes it held.
  size_t series = 0;
  const std::string head = "korrin_exporter_read_status{component=\"web\",content=\"";
  for (size_t at = scrape.find(head); at != std::string::npos; at = scrape.find(head, at + 1)) {
    ++series;
  }
  EXPECT_EQ(series, 1u) << scrape;
  EXPECT_NE(scrape.find("korrin_exporter_script_retcode{component=\"\",metric_name=\"script\""),
            std::string::npos);
  EXPECT_NE(Read("page.html").find("<table id=\"tests\">"), std::string::npos);
  EXPECT_EQ(Read("page-utf8"), "utf8\n");
}

// A command killed by a signal: the run ends, the test takes its failure path (pgrep printed
// nothing, so the process is down) and keeps its schedule, and the exporter lives on.
TEST_F(FaultsE2E, ACommandKilledBySignalEndsOnlyThatRun) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  WriteScript("bin/pgrep", "kill -9 $$\n");
  WriteScript("killed.sh", "echo partial\nkill -9 $$\n");
  const std::string config = Write(
      "config.yaml", "subsystem: e2e\nmetrics:\n" +
                         Test("killed", "process_check", "processName: nginx, component: web") +
                         Test("script", "exec_external_script", Script("killed.sh")));
  Serve(config, "wait_for '" + RunsOf("killed", "process_check") + " [4-9]' && wait_for '" +
                    RunsOf("script", "exec_external_script") + " [4-9]'\n" +
                    "cp \"$d/scrape.txt\" \"$d/last.txt\"\nvalid last.txt\n");
  const std::string last = Read("last.txt");
  EXPECT_EQ(Read("alive"), "yes\n") << Read("stderr");
  ExpectValidScrapes(1);
  EXPECT_NE(
      last.find("korrin_exporter_process_up{component=\"web\",metric_name=\"killed\","
                "metric_type=\"process_check\",process_name=\"nginx\",subsystem=\"e2e\"} 0\n"),
      std::string::npos)
      << last;
  // The killed script's runs published their result each time.
  EXPECT_NE(last.find("korrin_exporter_script_retcode{component=\"\",metric_name=\"script\","),
            std::string::npos);
  // Runs that end by a signal are no time-outs.
  EXPECT_NE(last.find("korrin_exporter_test_timeouts_total{metric_name=\"killed\","
                      "metric_type=\"process_check\",subsystem=\"e2e\"} 0\n"),
            std::string::npos);
  EXPECT_NE(last.find("korrin_exporter_test_timeouts_total{metric_name=\"script\","
                      "metric_type=\"exec_external_script\",subsystem=\"e2e\"} 0\n"),
            std::string::npos);
  EXPECT_NE(Read("stderr").find("level=error msg=process_check name=killed process_up=0"),
            std::string::npos)
      << Read("stderr");
}

// A status file renamed over and truncated or rewritten in place, over and over, while several
// tests read it and scrapes come in: the exporter lives, every scrape is valid, and every content
// the readers saw is one the file really held.
TEST_F(FaultsE2E, AStatusFileRewrittenWhileReadKeepsEveryScrapeValid) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  Write("status", "state=up\n");
  WriteScript("churn.sh", "d='" + dir_ +
                              "'\n"
                              "while :; do\n"
                              "  printf 'state=down\\nmore\\n' >\"$d/status.new\"\n"
                              "  mv -f \"$d/status.new\" \"$d/status\"\n"
                              "  : >\"$d/status\"\n"
                              "  printf 'state=' >>\"$d/status\"\n"
                              "  printf 'up\\n' >>\"$d/status\"\n"
                              "  head -c 3000 /dev/zero | tr '\\0' x >\"$d/status\"\n"
                              "  truncate -s 2 \"$d/status\"\n"
                              "done\n");
  std::string tests;
  for (int i = 0; i < 6; ++i) {
    tests +=
        Test("reader" + std::to_string(i), "read_statusfile", "filepath: '" + dir_ + "/status'");
  }
  const std::string config = Write("config.yaml", "subsystem: e2e\nmetrics:\n" + tests);
  Serve(config,
        "'" + dir_ + "/churn.sh' &\nchurn=$!\n" + "wait_for '" +
            RunsOf("reader0", "read_statusfile") + " [1-9]'\n" +
            // Many scrapes while the file churns; every tenth is read back by promtool.
            "failed=0\n"
            "for i in $(seq 200); do\n"
            "  scrape s.txt || failed=$((failed + 1))\n"
            "  [ $((i % 10)) -eq 0 ] && cp \"$d/s.txt\" \"$d/s-$i.txt\" && valid \"s-$i.txt\"\n"
            "done\n"
            "echo $failed >\"$d/failed\"\n"
            "wait_for '" +
            RunsOf("reader5", "read_statusfile") +
            " [5-9]'\n"
            "cp \"$d/scrape.txt\" \"$d/last.txt\"\nvalid last.txt\n"
            "kill $churn\n");
  EXPECT_EQ(Read("alive"), "yes\n") << Read("stderr");
  EXPECT_EQ(Read("failed"), "0\n");
  ExpectValidScrapes(20);
  const std::string last = Read("last.txt");
  ASSERT_NE(last.find("korrin_exporter_read_status{"), std::string::npos) << last;
  // Whatever moment a reader caught, its first line is made of what the writer wrote (whole, cut
  // short, or torn between two versions), never of bytes from elsewhere.
  const std::string head = "korrin_exporter_read_status{component=\"\",content=\"";
  for (size_t at = last.find(head); at != std::string::npos; at = last.find(head, at + 1)) {
    const size_t begin = at + head.size();
    const std::string content = last.substr(begin, last.find('"', begin) - begin);
    EXPECT_EQ(content.find_first_not_of("state=downupx"), std::string::npos) << content;
  }
}

}  // namespace
