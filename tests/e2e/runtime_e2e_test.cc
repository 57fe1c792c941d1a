// The real binary's operator features: --check-config, --once, --test, per-test timeouts, the
// status page in a real browser, signals and reloads. Serving runs happen inside a private network
// and mount namespace (unshare, as root) so they get their own port 2112 and no syslog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process/command_runner.h"
#include "support/e2e_sandbox.h"
#include "support/fakes.h"
#include "support/notify_socket.h"

namespace {

namespace fs = std::filesystem;

class RuntimeE2E : public testing_support::E2ESandbox {
 protected:
  // Runs `body` inside a private namespace with the exporter started on `config` as $pid; an
  // empty /run keeps syslog out of reach, so entries go to <dir>/stderr.
  helpers::CommandResult Serve(const std::string& config, const std::string& body,
                               const std::string& options = "", const std::string& env = "") {
    return RunInNamespace({.args = "-c '" + config + "' " + options,
                           .prefix = env,
                           .body = body,
                           .timeout_seconds = 180});
  }
};

TEST_F(RuntimeE2E, CheckConfigPrintsEveryProblemOrOk) {
  const std::string good = Write("good.yaml", R"(subsystem: e2e
metrics:
  - {name: web-up, type: process_check, freq: 60, params: {processName: nginx}}
  - {name: sleepers, type: process_count, freq: 30, timeout: 10}
)");
  const std::string bad = Write("bad.yaml", R"(metrics:
  - {name: a, type: process_check, freq: 60}
  - {name: a, type: process_check, freq: 60}
  - {name: b, type: no_such_check, freq: 60}
  - {name: c, type: process_check, freq: 0}
)");
  EXPECT_EQ(RunBinary("--check-config -c " + good).exit_status, 0);
  EXPECT_EQ(Read("stdout"), "configuration OK: 2 tests\n");
  EXPECT_EQ(Read("stderr"), "");

  EXPECT_EQ(RunBinary("--check-config --config " + bad).exit_status, 1);
  const std::string err = Read("stderr");
  for (const char* line : {
           "level=fatal msg=\"Error parsing YAML file: duplicate metric name: a\"\n",
           "level=fatal msg=\"This test type is unknown\" description= frequency=60 name=b "
           "type=no_such_check\n",
           "level=fatal msg=\"Invalid test frequency: freq must be a whole number of seconds from "
           "1 to 9223372036\" description= frequency=0 name=c type=process_check\n",
           "configuration invalid: 3 problems in ",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_EQ(Read("stdout"), "");
  // Nothing ran and nothing else was logged (no "Creating Test", no syslog fallback line).
  EXPECT_EQ(err.find("Creating Test"), std::string::npos);
  EXPECT_EQ(err.find("syslog"), std::string::npos);
}

// Without a file, --check-config says that --config is needed instead of a reader's error and
// the whole help.
TEST_F(RuntimeE2E, CheckConfigWithoutAFileSaysConfigIsNeeded) {
  EXPECT_EQ(RunBinary("--check-config").exit_status, 1);
  EXPECT_NE(Read("stderr").find("--check-config needs the configuration file to check: give it "
                                "with --config FILE"),
            std::string::npos)
      << Read("stderr");
  EXPECT_EQ(Read("stdout"), "");
}

TEST_F(RuntimeE2E, BadTimeoutIsFatalAtStartUp) {
  const std::string negative = Write(
      "negative.yaml", "metrics:\n  - {name: n, type: process_check, freq: 60, timeout: -1}\n");
  const std::string fraction = Write(
      "fraction.yaml", "metrics:\n  - {name: f, type: process_check, freq: 60, timeout: 2.5}\n");
  EXPECT_EQ(RunBinary("-c " + negative).exit_status, 1);
  EXPECT_NE(Read("stderr").find("level=fatal msg=\"Invalid test timeout: timeout must be a whole "
                                "number of seconds from 0 (no timeout) to 9223372036\" "
                                "description= frequency=60 name=n timeout=-1 type=process_check"),
            std::string::npos)
      << Read("stderr");
  EXPECT_EQ(RunBinary("-c " + fraction).exit_status, 1);
  EXPECT_NE(Read("stderr").find("level=fatal msg=\"Error parsing YAML file: 1 error(s) "
                                "decoding:\\n\\n* 'metrics[0].timeout' must be a whole number of "
                                "seconds, got '2.5'\\n\""),
            std::string::npos)
      << Read("stderr");
}

// --once respects each test's timeout: a command that ignores SIGTERM and one whose background
// child keeps standard output open both end at their deadline, count as timeouts, and leave
// nothing behind.
TEST_F(RuntimeE2E, OnceRunsEveryTestWithItsTimeout) {
  WriteScript("ignore-term.sh", "trap '' TERM\n" + Sleeper() + "\n");
  WriteScript("background.sh", "(trap '' TERM; exec " + Sleeper() + ") &\necho started\n");
  const std::string config = Write("once.yaml",
                                   "subsystem: e2e\nmetrics:\n"
                                   "  - {name: ignore-term, type: exec_external_script,"
                                   " freq: 60, timeout: 1, params: {scriptName: "
                                   "ignore-term.sh, scriptDir: '" +
                                       dir_ +
                                       "'}}\n"
                                       "  - {name: background, type: "
                                       "exec_external_script, freq: 60, timeout: 1, "
                                       "params: {scriptName: background.sh, "
                                       "scriptDir: '" +
                                       dir_ +
                                       "'}}\n"
                                       "  - {name: quick, type: process_check, freq: "
                                       "60, params: {processName: "
                                       "korrin-no-such-process}}\n");
  EXPECT_EQ(RunBinary("--once -c " + config).exit_status, 0);
  const std::string out = Read("stdout");
  const std::string labels = "metric_type=\"exec_external_script\",subsystem=\"e2e\"} ";
  EXPECT_EQ(testing_support::ExposedValue(
                out, "korrin_exporter_test_timeouts_total{metric_name=\"ignore-term\"," + labels),
            1)
      << out;
  EXPECT_EQ(testing_support::ExposedValue(
                out, "korrin_exporter_test_timeouts_total{metric_name=\"background\"," + labels),
            1);
  EXPECT_EQ(testing_support::ExposedValue(
                out, "korrin_exporter_test_runs_total{metric_name=\"ignore-term\"," + labels),
            1);
  // The timed-out runs took the command's failure path.
  EXPECT_NE(out.find("korrin_exporter_script_retcode{component=\"\",metric_name=\"ignore-term\""),
            std::string::npos);
  EXPECT_EQ(
      testing_support::ExposedValue(out,
                                    "korrin_exporter_test_timeouts_total{metric_name=\"quick\","
                                    "metric_type=\"process_check\",subsystem=\"e2e\"} "),
      0);
  EXPECT_EQ(testing_support::ExposedValue(
                out,
                "korrin_exporter_process_up{component=\"\",metric_name=\"quick\","
                "metric_type=\"process_check\",process_name=\"korrin-no-such-"
                "process\",subsystem=\"e2e\"} "),
            0);
  EXPECT_EQ(Leftovers(), "");
}

// --test runs only the named tests once: their series on standard output, their entries on
// standard error (debug ones with --debug); a name the file lacks runs nothing and exits 1.
TEST_F(RuntimeE2E, TestOptionRunsOnlyTheNamedTests) {
  const std::string config = Write("named.yaml", R"(subsystem: e2e
metrics:
  - {name: first, type: process_check, freq: 60, params: {processName: korrin-no-such-process}}
  - {name: second, type: process_check, freq: 60, params: {processName: korrin-no-such-process}}
  - {name: third, type: process_check, freq: 60, params: {processName: korrin-no-such-process}}
)");
  const auto up = [](const std::string& name) {
    return "korrin_exporter_process_up{component=\"\",metric_name=\"" + name +
           "\",metric_type=\"process_check\",process_name=\"korrin-no-such-process\","
           "subsystem=\"e2e\"} ";
  };
  struct Case {
    std::string args;
    std::vector<std::string> ran;
    bool debug;
  };
  for (const Case& c :
       std::vector<Case>{{"--test third", {"third"}, false},
                         {"-test=first --test third -d", {"first", "third"}, true}}) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(RunBinary(c.args + " -c " + config).exit_status, 0) << Read("stderr");
    const std::string out = Read("stdout");
    const std::string err = Read("stderr");
    for (const char* name : {"first", "second", "third"}) {
      const bool ran = std::find(c.ran.begin(), c.ran.end(), name) != c.ran.end();
      EXPECT_EQ(testing_support::ExposedValue(out, up(name)),
                ran ? std::optional<double>(0) : std::nullopt)
          << out;
      EXPECT_EQ(
          err.find(std::string("level=error msg=process_check name=") + name) != std::string::npos,
          ran)
          << err;
    }
    EXPECT_EQ(err.find("level=debug msg=process_check name=third") != std::string::npos, c.debug)
        << err;
  }

  EXPECT_EQ(RunBinary("--test first --test fourth -c " + config).exit_status, 1);
  EXPECT_NE(Read("stderr").find("has no test named \"fourth\""), std::string::npos)
      << Read("stderr");
  EXPECT_EQ(Read("stderr").find("Creating Test"), std::string::npos);
  EXPECT_EQ(Read("stdout"), "");
  EXPECT_EQ(RunBinary("--test first").exit_status, 1);
  EXPECT_NE(Read("stderr").find("--test needs the configuration file"), std::string::npos);
}

// Loads <dir>/page.html into frames as wide as a desktop window and a phone, and notes in the
// document, for each frame, the page's scroll width, the width it has to lay out in (the frame
// less any scroll bar) and the frame's width: "1280:1280:1280 375:375:390" when nothing
// overflows. Headless Chromium keeps its window at least 500 pixels wide, so the phone is a
// frame; the page itself stays free of scripts.
constexpr const char* kFitHarness = R"(<!DOCTYPE html>
<html><body style="margin:0">
<iframe src="page.html" width="1280" height="800" style="border:0;display:block"></iframe>
<iframe src="page.html" width="390" height="844" style="border:0;display:block"></iframe>
<script>
window.onload = () => {
  const fits = [...document.querySelectorAll("iframe")].map(
      f => [f.contentDocument.documentElement.scrollWidth,
            f.contentDocument.documentElement.clientWidth, f.contentWindow.innerWidth].join(":"));
  document.body.setAttribute("data-fit", fits.join(" "));
};
</script></body></html>
)";

TEST_F(RuntimeE2E, StatusPageRowsInHeadlessChromium) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  if (Shell("command -v chromium").exit_status != 0) GTEST_SKIP() << "chromium is not installed";
  // A script that cannot start logs an entry naming no test; its row shows it all the same.
  const std::string script_dir = "/opt/korrin/" + std::string(120, 's') + "/";
  const std::string config = Write("page.yaml", R"(subsystem: e2e
metrics:
  - {name: "ghost<b>", type: process_check, freq: 1, params: {processName: korrin-no-such-process}}
  - {name: hourly, type: process_count, freq: 3600, timeout: 20}
  - {name: report, type: exec_external_script, freq: 1,
     params: {scriptName: report.py, scriptDir: ")" +
                                                    script_dir + R"("}}
)");
  Write("fit.html", kFitHarness);
  const std::string chromium =
      "timeout 90 chromium --headless --no-sandbox --disable-gpu --user-data-dir=\"$d/chrome\" ";
  Serve(config,
        "wait_for 'test_runs_total{metric_name=\"ghost<b>\",metric_type=\"process_check\","
        "subsystem=\"e2e\"} [1-9]'\n"
        "wait_for 'test_runs_total{metric_name=\"report\",metric_type=\"exec_external_script\","
        "subsystem=\"e2e\"} [1-9]'\n"
        "cp \"$d/scrape.txt\" \"$d/before.txt\"\n" +
            chromium + "--dump-dom http://127.0.0.1:2112/ >\"$d/dom.html\" 2>\"$d/chrome.err\"\n" +
            "curl -s -o \"$d/page.html\" http://127.0.0.1:2112/\n" + chromium +
            "--allow-file-access-from-files --window-size=1400,1800 --virtual-time-budget=10000 "
            "--dump-dom \"file://$d/fit.html\" >\"$d/fit.dom\" 2>>\"$d/chrome.err\"\n"
            "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:2112/nope >\"$d/code-nope\"\n"
            "curl -s -D \"$d/headers\" -o /dev/null http://127.0.0.1:2112/\n",
        "--commands.max-running 3");
  const std::string dom = Read("dom.html");
  ASSERT_NE(dom.find("<table id=\"tests\">"), std::string::npos) << dom << Read("chrome.err");
  EXPECT_NE(dom.find("<a href=\"/metrics\">"), std::string::npos);
  EXPECT_NE(dom.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            std::string::npos);
  // One row per test with what its check publishes now; the error text and the name are
  // escaped, so no <b> element exists.
  const std::string time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
  const std::regex ghost(
      "<tr><td data-label=\"Name\">ghost&lt;b&gt;</td><td data-label=\"Type\">process_check</td>"
      "<td data-label=\"Period\">1s</td><td class=\"time\" data-label=\"Last run\">" +
      time +
      "</td><td data-label=\"Last duration\">\\d+\\.\\d{3}s</td><td data-label=\"Runs\">[1-9]\\d*"
      "</td><td data-label=\"Dropped ticks\">\\d+</td><td data-label=\"Timeouts\">0</td>"
      "<td class=\"series\" data-label=\"Series\"><div>korrin_exporter_process_up\\{component="
      "\"\",process_name=\"korrin-no-such-process\"\\} 0</div></td>"
      "<td class=\"err\" data-label=\"Last error\">level=error msg=process_check "
      "name=\"ghost&lt;b&gt;\" process_up=0 processname=korrin-no-such-process</td></tr>");
  EXPECT_TRUE(std::regex_search(dom, ghost)) << dom;
  const std::regex report(
      "<tr><td data-label=\"Name\">report</td>.*?"
      "<td class=\"series\" data-label=\"Series\"><div>korrin_exporter_script_retcode\\{"
      "component=\"\",script_name=\"report.py\"\\} 0</div></td>"
      "<td class=\"err\" data-label=\"Last error\">level=error msg=\"Unable to execute command\" "
      "command=\"python " +
      script_dir + "report.py\" exitCode=\\d+</td></tr>");
  EXPECT_TRUE(std::regex_search(dom, report)) << dom;
  EXPECT_NE(dom.find("<tr><td data-label=\"Name\">hourly</td><td data-label=\"Type\">process_count"
                     "</td><td data-label=\"Period\">3600s (timeout 20s)</td>"
                     "<td class=\"time\" data-label=\"Last run\">never</td>"
                     "<td data-label=\"Last duration\"></td><td data-label=\"Runs\">0</td>"
                     "<td data-label=\"Dropped ticks\">0</td><td data-label=\"Timeouts\">0</td>"
                     "<td class=\"series\" data-label=\"Series\"></td>"
                     "<td class=\"err\" data-label=\"Last error\"></td></tr>"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("<b>"), std::string::npos);
  // Nothing overflows at a desktop width nor at a phone's, long paths and error lines included.
  std::smatch fit;
  const std::string fits = Read("fit.dom");
  ASSERT_TRUE(
      std::regex_search(fits, fit, std::regex("data-fit=\"(\\d+):(\\d+):1280 (\\d+):(\\d+):390\"")))
      << fits << Read("chrome.err");
  EXPECT_EQ(fit[1], fit[2]) << "desktop: " << fit[0];
  EXPECT_EQ(fit[3], fit[4]) << "phone: " << fit[0];
  // The pool's line, with the bound the command line set.
  EXPECT_TRUE(std::regex_search(
      dom, std::regex("<p id=\"pool\">Worker threads: [1-9]\\d*; commands running: \\d+ \\(at "
                      "most 3 working at once\\)\\.</p>")))
      << dom;
  EXPECT_EQ(Read("code-nope"), "404");
  EXPECT_NE(Read("headers").find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  // /metrics keeps its output: the self-metrics sit beside the check's own series.
  const std::string scrape = Read("before.txt");
  EXPECT_NE(scrape.find("korrin_exporter_process_up{component=\"\",metric_name=\"ghost<b>\""),
            std::string::npos);
  EXPECT_NE(scrape.find("korrin_exporter_build_info{revision="), std::string::npos);
  EXPECT_GE(testing_support::ExposedValue(scrape, "korrin_exporter_worker_threads "), 1);
  EXPECT_GE(testing_support::ExposedValue(scrape, "korrin_exporter_commands_running "), 0);
  EXPECT_NE(scrape.find("# TYPE korrin_exporter_commands_running gauge\n"), std::string::npos);
}

// SIGTERM and SIGINT end the process with status 0 and stop a command still running (its shell
// and its children) instead of leaving them behind.
TEST_F(RuntimeE2E, TermAndIntExitZeroWithNoCommandLeftBehind) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  WriteScript("hang.sh", Sleeper() + " &\n" + Sleeper() + "\n");
  const std::string config =
      Write("hang.yaml",
            "metrics:\n  - {name: hang, type: exec_external_script, freq: 1, params: "
            "{scriptName: hang.sh, scriptDir: '" +
                dir_ + "'}}\n");
  for (const char* sig : {"TERM", "INT"}) {
    SCOPED_TRACE(sig);
    Serve(config,
          std::string("for i in $(seq 100); do pgrep -f \"$d/sleeper\" >/dev/null && break; "
                      "sleep 0.1; done\n"
                      "pgrep -f \"$d/sleeper\" | wc -l >\"$d/running\"\n"
                      "kill -") +
              sig +
              " $pid\nwait $pid\necho $? >\"$d/rc\"\n"
              "sleep 0.5\n");
    EXPECT_EQ(Read("running"), "2\n");
    EXPECT_EQ(Read("rc"), "0\n") << Read("stderr");
    EXPECT_EQ(Leftovers(), "");
  }
}

// A reload whose new test cannot be built (its kubeconfig is missing) is refused like a broken
// file: the exporter keeps running with its old set instead of ending with a fatal entry.
TEST_F(RuntimeE2E, ReloadWithAnUnbuildableCheckKeepsTheRunningSet) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  const std::string keep =
      "subsystem: e2e\nmetrics:\n  - {name: keep, type: process_check, freq: 1, params: "
      "{processName: korrin-no-such-process}}\n";
  const std::string config = Write("config.yaml", keep);
  Write("kube.yaml", keep +
                         "  - {name: pods, type: kube_annotation, freq: 1, params: "
                         "{kubeconfig: /nonexistent/kc, annotation: a}}\n");
  Serve(config,
        "wait_for 'process_up{component=\"\",metric_name=\"keep\"'\n"
        "cp \"$d/kube.yaml\" '" +
            config +
            "'\nkill -HUP $pid\n"
            "wait_for 'korrin_exporter_config_last_reload_successful 0'\n"
            "curl -s -X POST -o /dev/null -w '%{http_code}' http://127.0.0.1:2112/-/reload "
            ">\"$d/code\"\n"
            "sleep 1\nkill -0 $pid && echo alive >\"$d/reloaded-alive\"\n"
            "wait_for 'test_runs_total{metric_name=\"keep\"'\n");
  const std::string err = Read("stderr");
  EXPECT_EQ(Read("reloaded-alive"), "alive\n") << err;
  EXPECT_EQ(Read("code"), "500");
  EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
  EXPECT_NE(err.find("level=error msg=\"Unable to reload config file\" config="), std::string::npos)
      << err;
  EXPECT_NE(err.find("err=\"stat /nonexistent/kc: no such file or directory (name=pods)\""),
            std::string::npos)
      << err;
  const std::string scrape = Read("scrape.txt");
  EXPECT_NE(scrape.find("korrin_exporter_config_last_reload_successful 0\n"), std::string::npos);
  EXPECT_NE(scrape.find("process_up{component=\"\",metric_name=\"keep\""), std::string::npos)
      << scrape;
}

// A reload by SIGHUP or POST keeps an unchanged test (same check, schedule and series), drops a
// removed test's series, starts new and changed tests, and survives a broken file.
TEST_F(RuntimeE2E, ReloadBySighupAndPost) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  const auto test = [](const std::string& name, int freq) {
    return "  - {name: " + name + ", type: process_check, freq: " + std::to_string(freq) +
           ", params: {processName: korrin-no-such-process}}\n";
  };
  const std::string v1 = "subsystem: e2e\nmetrics:\n" + test("keep", 1) + test("gone", 1) +
                         test("hourly", 3600) + test("changed", 1);
  const std::string v2 = "subsystem: e2e\nmetrics:\n" + test("keep", 1) + test("hourly", 3600) +
                         test("changed", 2) + test("fresh", 1);
  const std::string v3 = v2 + test("posted", 1);
  const std::string config = Write("config.yaml", v1);
  Write("v2.yaml", v2);
  Write("v3.yaml", v3);
  Write("broken.yaml", "metrics: [\n");
  const std::string post =
      "curl -s -X POST -o /dev/null -w '%{http_code}' "
      "http://127.0.0.1:2112/-/reload";
  Serve(config,
        "wait_for "
        "'test_runs_total{metric_name=\"keep\",metric_type=\"process_check\",subsystem=\"e2e\"} "
        "[2-9]' && "
        "wait_for 'process_up{component=\"\",metric_name=\"gone\"'\n"
        "cp \"$d/scrape.txt\" \"$d/scrape1.txt\"\n"
        "cp \"$d/v2.yaml\" '" +
            config +
            "'\nkill -HUP $pid\n"
            "wait_for 'process_up{component=\"\",metric_name=\"fresh\"'\n"
            "cp \"$d/scrape.txt\" \"$d/scrape2.txt\"\n"
            "cp \"$d/broken.yaml\" '" +
            config + "'\n" + post +
            " >\"$d/code-broken\"\n"
            "wait_for 'korrin_exporter_config_last_reload_successful 0'\n"
            "cp \"$d/scrape.txt\" \"$d/scrape3.txt\"\n"
            "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:2112/-/reload "
            ">\"$d/code-get\"\n"
            "cp \"$d/v3.yaml\" '" +
            config + "'\n" + post +
            " >\"$d/code-post\"\n"
            "wait_for 'process_up{component=\"\",metric_name=\"posted\"'\n"
            "cp \"$d/scrape.txt\" \"$d/scrape4.txt\"\n");
  const std::string s1 = Read("scrape1.txt");
  const std::string s2 = Read("scrape2.txt");
  const std::string s3 = Read("scrape3.txt");
  const std::string s4 = Read("scrape4.txt");
  const std::string err = Read("stderr");
  const std::string keep_runs =
      "korrin_exporter_test_runs_total{metric_name=\"keep\",metric_type=\"process_check\","
      "subsystem=\"e2e\"} ";
  ASSERT_TRUE(testing_support::ExposedValue(s1, keep_runs).has_value()) << s1;
  ASSERT_TRUE(testing_support::ExposedValue(s2, keep_runs).has_value()) << s2 << err;
  // The unchanged test kept its check and its count: never created again, never reset.
  EXPECT_GE(*testing_support::ExposedValue(s2, keep_runs),
            *testing_support::ExposedValue(s1, keep_runs));
  size_t creating_keep = 0;
  const std::regex creating("msg=\"Creating Test\"[^\n]* name=(\\w+) ");
  for (std::sregex_iterator it(err.begin(), err.end(), creating); it != std::sregex_iterator();
       ++it) {
    if ((*it)[1] == "keep" || (*it)[1] == "hourly") ++creating_keep;
  }
  EXPECT_EQ(creating_keep, 2u) << err;
  // The removed test's series are gone, from its check's family and from the self-metrics.
  EXPECT_NE(s1.find("metric_name=\"gone\""), std::string::npos);
  EXPECT_EQ(s2.find("metric_name=\"gone\""), std::string::npos) << s2;
  EXPECT_NE(s2.find("korrin_exporter_test_runs_total{metric_name=\"hourly\""), std::string::npos);
  EXPECT_NE(err.find("level=info msg=\"Config reloaded\" added=1 changed=1 config="),
            std::string::npos)
      << err;
  // A broken file: logged at error level, reported, and the running set kept.
  EXPECT_EQ(Read("code-broken"), "500");
  EXPECT_NE(err.find("level=error msg=\"Unable to reload config file\""), std::string::npos);
  EXPECT_NE(s3.find("process_up{component=\"\",metric_name=\"keep\""), std::string::npos) << s3;
  EXPECT_NE(s3.find("process_up{component=\"\",metric_name=\"fresh\""), std::string::npos);
  EXPECT_EQ(Read("code-get"), "405");
  EXPECT_EQ(Read("code-post"), "200");
  EXPECT_NE(s4.find("korrin_exporter_config_last_reload_successful 1\n"), std::string::npos);
  EXPECT_GE(testing_support::ExposedValue(s4, keep_runs).value_or(0),
            *testing_support::ExposedValue(s2, keep_runs));
}

// Under a service manager: READY=1 once the endpoint listens, RELOADING=1 with the monotonic time
// then READY=1 around each reload (SIGHUP or POST), STOPPING=1 at the end, each READY=1 with a
// one-line status; the watchdog fed in between.
TEST_F(RuntimeE2E, NotifiesTheServiceManagerOfStartReloadAndStop) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  const std::string config =
      Write("config.yaml",
            "subsystem: e2e\nmetrics:\n  - {name: keep, type: process_check, freq: 1, params: "
            "{processName: korrin-no-such-process}}\n");
  testing_support::NotifySocket manager(dir_ + "/notify");
  ASSERT_TRUE(manager.ok());
  std::thread serve([&] {
    Serve(config,
          "curl -sf -o /dev/null http://127.0.0.1:2112/-/ready || sleep 1\n"
          "wait_for 'process_up{component=\"\",metric_name=\"keep\"'\n"
          "kill -HUP $pid\nwait_for 'korrin_exporter_config_last_reload_successful 1'\n"
          "curl -s -X POST -o /dev/null http://127.0.0.1:2112/-/reload\nsleep 2.5\n",
          "", "NOTIFY_SOCKET='" + dir_ + "/notify' WATCHDOG_USEC=2000000 ");
  });
  std::vector<std::string> got = manager.ReceiveUntil(
      [](const std::string& m) { return m == "STOPPING=1"; }, std::chrono::seconds(60));
  serve.join();
  std::vector<std::string> order;
  size_t pings = 0;
  for (const std::string& m : got) {
    if (m == "WATCHDOG=1") {
      ++pings;
    } else {
      order.push_back(std::regex_replace(
          m, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ|MONOTONIC_USEC=\\d+"), "<t>"));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "READY=1\nSTATUS=1 test running; configuration loaded at <t>",
                       "RELOADING=1\n<t>",
                       "READY=1\nSTATUS=1 test running; last reload succeeded at <t>",
                       "RELOADING=1\n<t>",
                       "READY=1\nSTATUS=1 test running; last reload succeeded at <t>",
                       "STOPPING=1",
                   }))
      << Read("stderr");
  EXPECT_GE(pings, 1U);
}

// --web.systemd-socket serves on the socket systemd passes; without one it cannot serve.
TEST_F(RuntimeE2E, ServesOnTheSocketSystemdPasses) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  if (Shell("command -v systemd-socket-activate").exit_status != 0) {
    GTEST_SKIP() << "systemd-socket-activate is not installed";
  }
  const std::string config = Write("config.yaml", "metrics: []\n");
  // The manager's stand-in listens on 127.0.0.1:2113 and starts the exporter at the first
  // connection; the exporter's own port stays closed. Then, without systemd, it cannot serve.
  RunInNamespace({.args = "-c '" + config + "' --web.systemd-socket",
                  .prefix = "systemd-socket-activate -l 127.0.0.1:2113",
                  .body = "sleep 0.5\n"
                          "curl -s --max-time 30 -o \"$d/scrape.txt\" -w '%{http_code}' "
                          "http://127.0.0.1:2113/metrics >\"$d/code\"\n"
                          "curl -s --max-time 5 -o /dev/null -w '%{http_code}' "
                          "http://127.0.0.1:2112/metrics >\"$d/own-port\"\n"
                          "kill $pid\nwait $pid\n"
                          "'" KORRIN_BINARY "' -c '" +
                          config +
                          "' --web.systemd-socket 2>\"$d/none\"\n"
                          "echo $? >\"$d/none-rc\"\n",
                  .timeout_seconds = 120});
  EXPECT_EQ(Read("code"), "200") << Read("stderr");
  EXPECT_NE(Read("scrape.txt").find("promhttp_metric_handler_requests_total"), std::string::npos);
  EXPECT_EQ(Read("own-port"), "000");
  EXPECT_EQ(Read("none-rc"), "1\n");
  EXPECT_NE(Read("none").find("level=error msg=\"listen on the sockets systemd passed: there are "
                              "none (LISTEN_FDS is not set for this process)\""),
            std::string::npos)
      << Read("none");
}

}  // namespace
