// The real binary, end to end: command line, start-up failures, scrapes over HTTP checked by
// promtool, and syslog frames. Serving runs happen inside a private network and mount namespace
// (unshare, as root) so they get their own port 2112 and their own /run/syslog.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/process/command_runner.h"
#include "support/certificates.h"
#include "support/e2e_sandbox.h"
#include "support/loopback_peers.h"

namespace {

namespace fs = std::filesystem;

// Runs the built exporter as a separate process and judges it by its exit status, its saved
// output, its scrape and its syslog frames. A test writes its configuration into the sandbox
// directory, starts the binary through RunBinary when it ends by itself, or through Serve and
// RunInNamespace when it needs a private port or syslog socket, and then reads back the files the
// run left in dir_. Tests that inspect frames with SyslogFrames call CaptureSyslog before the
// exporter starts, because the first entries are sent during start-up. Shell snippets handed to a
// run do their work while the exporter still serves; the C++ assertions come after it has ended.
class E2E : public testing_support::E2ESandbox {
 protected:
  // Starts the exporter inside a private namespace (after the shell snippet `before`), waits
  // for a scrape that shows `ready`, then runs `then` (a shell snippet) while it still serves.
  helpers::CommandResult Serve(const std::string& args, const std::string& ready,
                               const std::string& then, Syslog syslog = Syslog::kCaptured,
                               const std::string& before = "") {
    // `ready` is put between single quotes and so must not hold one itself. `then` and `before` go
    // in as shell text, so callers quote the paths inside them.
    return RunInNamespace({.args = args,
                           .before = before,
                           .ready = "wait_for '" + ready + "'",
                           .body = then,
                           .syslog = syslog});
  }
};

TEST_F(E2E, VersionAndHelp) {
  EXPECT_EQ(RunBinary("--version").exit_status, 0);
  // The whole output is compared, so a new version number has to be changed here too.
  EXPECT_EQ(Read("stdout"), "korrin-exporter version 1.0.9\n");
  EXPECT_EQ(RunBinary("-v").exit_status, 0);
  EXPECT_EQ(RunBinary("help").exit_status, 0);
  EXPECT_NE(Read("stdout").find("Run tests and create metrics"), std::string::npos);
  EXPECT_EQ(RunBinary("--help").exit_status, 0);
  EXPECT_NE(Read("stdout").find("--namespace value, -n value"), std::string::npos);
  EXPECT_NE(Read("stdout").find("--web.listen-address value"), std::string::npos);
  EXPECT_NE(Read("stdout").find("--web.config.file value"), std::string::npos);
}

TEST_F(E2E, StartUpFailuresAreFatal) {
  // A complete one-test list. The files below append items at the same two-space indent, so
  // dup.yaml holds two tests named "a" and unknown.yaml a good test followed by a bad one.
  const std::string ok = "metrics:\n  - name: a\n    type: process_check\n    freq: 60\n";
  // The content is valid, so only the missing file extension can make this run fail.
  Write("noext", ok);
  Write("dup.yaml", ok + "  - name: a\n    type: process_check\n    freq: 60\n");
  Write("unknown.yaml", ok + "  - name: b\n    type: no_such_check\n    freq: 60\n");
  Write("zero.yaml", "metrics:\n  - name: z\n    type: process_check\n    freq: 0\n");
  Write("debug.yaml", "debug: maybe\n");
  struct Case {
    std::string args;
    std::string env;
    std::string stderr_part;
    std::string stdout_part;
  };
  // dup.yaml serves two rows: alone it fails on the duplicate name, but with DEBUG=yes the error
  // expected is that of the variable, which is no valid bool.
  const std::vector<Case> cases = {
      {"", "", "level=fatal msg=\"Unable to create input source with context",
       "unable to determine how to load from path"},
      {"-c /nonexistent.yaml", "", "does not exist.", "GLOBAL OPTIONS"},
      {"--config " + dir_ + "/noext", "",
       "level=fatal msg=\"Unable to load config file: Unsupported Config Type", ""},
      {"-c " + dir_ + "/dup.yaml", "", "msg=\"Error parsing YAML file: duplicate metric name: a\"",
       ""},
      {"-c " + dir_ + "/unknown.yaml", "",
       "level=fatal msg=\"This test type is unknown\" description= frequency=60 name=b "
       "type=no_such_check",
       ""},
      {"-c " + dir_ + "/zero.yaml", "", "level=fatal msg=\"Invalid test frequency", ""},
      {"-c " + dir_ + "/debug.yaml", "",
       "Mismatched type for flag 'debug'. Expected 'bool' but actual is 'string'", ""},
      {"-c " + dir_ + "/dup.yaml", "DEBUG=yes", "could not parse \\\"yes\\\" as bool value", ""},
      {"--bogus", "", "flag provided but not defined: -bogus", "Incorrect Usage."},
  };
  for (const Case& c : cases) {
    // The checks are shared by all rows, so the trace is what tells which command line failed.
    SCOPED_TRACE(c.args + " " + c.env);
    EXPECT_EQ(RunBinary(c.args, c.env).exit_status, 1);
    EXPECT_NE(Read("stderr").find(c.stderr_part), std::string::npos) << Read("stderr");
    EXPECT_NE(Read("stdout").find(c.stdout_part), std::string::npos) << Read("stdout");
  }
}

TEST_F(E2E, ServesProcessChecksThatPromtoolAccepts) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  CaptureSyslog();
  // The anchored pattern matches the shell that runs the snippets, so shell-up reads 1, while no
  // process bears the ghost's name and it reads 0. The two check types take differently spelled
  // parameters, processName and process.
  const std::string config = Write("config.yaml", R"(subsystem: e2e
metrics:
  - name: shell-up
    type: process_check
    freq: 1
    params: {processName: "^(sh|bash|dash)$", component: system}
  - name: ghost-up
    type: process_check
    freq: 1
    params: {processName: korrin-no-such-process, component: system}
  - name: sleepers
    type: process_count
    freq: 1
    params: {process: korrin-no-such-process}
)");
  // curl's -w format has no line end, so the code files hold just "404", while echo leaves a
  // newline after promtool's status. --compressed makes curl ask for compression and unpack the
  // body, so gz.txt is plain text and only the saved headers show the encoding. The status must be
  // echoed straight after promtool, before another command replaces $?.
  const std::string then =
      "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:2112/metrics/ > '" + dir_ +
      "/code-slash'\n"
      "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:2112/metricsX > '" +
      dir_ +
      "/code-x'\n"
      "curl -s -D '" +
      dir_ + "/headers' --compressed http://127.0.0.1:2112/metrics -o '" + dir_ +
      "/gz.txt'\n"
      "promtool check metrics < '" +
      dir_ + "/scrape.txt' > '" + dir_ + "/promtool.out' 2>&1; echo $? > '" + dir_ +
      "/promtool.rc'";
  Serve("--config " + config, "korrin_exporter_process_count", then);
  const std::string scrape = Read("scrape.txt");
  // Labels must be listed in name order here, as the scrape prints them. The closing "1\n" pins
  // the whole value: a 10 would not match.
  EXPECT_NE(
      scrape.find(
          "korrin_exporter_process_up{component=\"system\",metric_name=\"shell-up\","
          "metric_type=\"process_check\",process_name=\"^(sh|bash|dash)$\",subsystem=\"e2e\"} 1\n"),
      std::string::npos)
      << scrape;
  EXPECT_NE(
      scrape.find(
          "metric_name=\"ghost-up\",metric_type=\"process_check\",process_name=\"korrin-no-such-"
          "process\",subsystem=\"e2e\"} 0\n"),
      std::string::npos);
  // The text stops after metric_name, so the series must exist but its count is not checked.
  EXPECT_NE(scrape.find("korrin_exporter_process_count{component=\"\",metric_name=\"sleepers\""),
            std::string::npos);
  EXPECT_NE(scrape.find("# TYPE process_start_time_seconds gauge"), std::string::npos);
  // Neither a trailing slash nor a longer name reaches the handler: the path has to be exactly
  // /metrics.
  EXPECT_EQ(Read("code-slash"), "404");
  EXPECT_EQ(Read("code-x"), "404");
  EXPECT_NE(Read("headers").find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_NE(Read("headers").find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos);
  EXPECT_NE(Read("gz.txt").find("korrin_exporter_process_up"), std::string::npos);
  // Exit status 3 only reports lint (names this system must keep); 1 would be a parse error.
  const std::string rc = Read("promtool.rc");
  EXPECT_TRUE(rc == "0\n" || rc == "3\n") << rc << Read("promtool.out");

  // Syslog: facility 0, severity by level, tag = argv[0], no time stamp inside the entry.
  const std::vector<std::string> frames = SyslogFrames();
  // Group 1 is the priority, group 2 the entry. Priority is facility * 8 + severity, so facility 0
  // leaves one digit: info is 0 * 8 + 6 = <6>, error <3>. The day may be padded with a space, as
  // in "Jan  5". A dot does not match a line end, so a frame must hold exactly one, at its end.
  const std::regex head(R"(<(\d)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )" KORRIN_BINARY
                        R"(\[\d+\]: (.*)\n)");
  bool saw_init = false;
  bool saw_error = false;
  for (const std::string& f : frames) {
    std::smatch m;
    // Stops the test on a mismatch, since the groups read below would hold nothing. m points into
    // f, so it is only good within this pass.
    ASSERT_TRUE(std::regex_match(f, m, head)) << f;
    EXPECT_EQ(m[2].str().find("time="), std::string::npos);
    if (m[2] ==
        "level=info msg=InitializeLog korrin-exporter=\"Added syslog hook to korrin-exporter "
        "logging\"") {
      EXPECT_EQ(m[1], "6");
      saw_init = true;
    }
    // rfind from position 0 can match only at the start, which makes it a prefix test; the rest of
    // the entry is left open.
    if (m[2].str().rfind("level=error msg=process_check name=ghost-up", 0) == 0) {
      EXPECT_EQ(m[1], "3");
      saw_error = true;
    }
    EXPECT_EQ(m[2].str().find("level=debug"), std::string::npos) << "debug entries at info level";
  }
  // The loop passes when there are no frames at all, so these flags prove that both entries
  // arrived.
  EXPECT_TRUE(saw_init);
  EXPECT_TRUE(saw_error);
  // With the syslog hook in place, the entries of process checks must not appear on standard error
  // as well.
  EXPECT_EQ(Read("stderr"), "");
}

// The network checks against loopback peers in the namespace: a plain listener and a TLS
// server whose certificate has 10 days and 5 hours left. Their entries go to standard error.
TEST_F(E2E, ServesNetworkChecksAgainstLoopbackPeers) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  if (Shell("command -v python3").exit_status != 0) GTEST_SKIP() << "python3 is not installed";
  CaptureSyslog();
  // The 5 spare hours absorb the time the test takes: 245 hours are 10.2 days and show as 10,
  // whereas exactly 240 would have dropped below 10 days by the time of the check.
  const testing_support::TestCertificate pem =
      testing_support::MakeCertificate({.not_after = std::chrono::hours(10 * 24 + 5)});
  const std::string cert = Write("cert.pem", pem.cert_pem);
  const std::string key = Write("key.pem", pem.key_pem);
  // The plain listener never accepts: the kernel completes the connection from the listen queue,
  // which is enough for a connect check. Each TLS connection gets its own thread and a 5 second
  // limit, so a stalled client cannot hold up the next one, and a failed handshake ends only its
  // own thread.
  const std::string peers = Write("peers.py", R"(import socket, ssl, sys, threading
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
plain = socket.create_server(("127.0.0.1", 9000))
tls = socket.create_server(("127.0.0.1", 9443))
def handle(c):
    c.settimeout(5)
    try:
        with ctx.wrap_socket(c, server_side=True) as t:
            t.recv(1)
    except Exception:
        pass
    finally:
        c.close()
while True:
    c, _ = tls.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)");
  // Nothing listens on port 9001, so that check is refused at once and must give 0 and an error
  // entry.
  const std::string config = Write("config.yaml", R"(subsystem: e2e
metrics:
  - name: plain-peer
    type: tcp_access
    freq: 1
    params: {host: "127.0.0.1:9000", timeout: 2}
  - name: nobody-there
    type: tcp_access
    freq: 1
    params: {host: "127.0.0.1:9001"}
  - name: tls-peer
    type: tls_cert_expiry
    freq: 1
    params: {host: "localhost:9443", timeout: 2}
)");
  // $! is saved straight away, as a later background command would replace it; the closing snippet
  // uses $peer to stop the server.
  const std::string before = "python3 '" + peers + "' '" + cert + "' '" + key + "' &\npeer=$!\n";
  const std::string then = "promtool check metrics < '" + dir_ + "/scrape.txt' > '" + dir_ +
                           "/promtool.out' 2>&1; echo $? > '" + dir_ + "/promtool.rc'\nkill $peer";
  Serve("--config " + config, "korrin_exporter_tls_cert_expiry_days", then, Syslog::kCaptured,
        before);
  const std::string scrape = Read("scrape.txt");
  // Each text ends in a newline, so values are matched whole. The expiry error gauge must be
  // present with 0 beside the days, not merely be absent.
  for (const std::string series : {
           "korrin_exporter_tcp_access{host=\"127.0.0.1:9000\",metric_name=\"plain-peer\","
           "metric_type=\"tcp_access\",subsystem=\"e2e\"} 1\n",
           "korrin_exporter_tcp_access{host=\"127.0.0.1:9001\",metric_name=\"nobody-there\","
           "metric_type=\"tcp_access\",subsystem=\"e2e\"} 0\n",
           "# HELP korrin_exporter_tls_cert_expiry_days The days left until a TLS cert expires\n",
           "korrin_exporter_tls_cert_expiry_days{host=\"localhost:9443\",metric_name=\"tls-peer\","
           "metric_type=\"tls_cert_expiry\",subsystem=\"e2e\"} 10\n",
           "korrin_exporter_tls_cert_expiry_error{host=\"localhost:9443\",metric_name=\"tls-peer\","
           "metric_type=\"tls_cert_expiry\",subsystem=\"e2e\"} 0\n",
       }) {
    EXPECT_NE(scrape.find(series), std::string::npos) << series << scrape;
  }
  const std::string rc = Read("promtool.rc");
  EXPECT_TRUE(rc == "0\n" || rc == "3\n") << rc << Read("promtool.out");
  // The default logger writes time-stamped text to standard error, never to syslog.
  const std::string err = Read("stderr");
  // The leading space requires something before "level=", where the time stamp stands, without
  // depending on the time itself.
  EXPECT_NE(err.find(" level=info msg=\"Initialising metric\" metric=tcp_access name=plain-peer "
                     "subsystem=e2e type=tcp_access\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" level=error msg=\"Error while checking TCP connection: dial tcp "
                     "127.0.0.1:9001: connect: connection refused\" host=\"127.0.0.1:9001\" "
                     "name=nobody-there type=tcp_access\n"),
            std::string::npos)
      << err;
  // The cut-off "metric=t" covers both tcp_access and tls_cert_expiry.
  for (const std::string& f : SyslogFrames()) {
    EXPECT_EQ(f.find("msg=\"Initialising metric\" metric=t"), std::string::npos) << f;
    EXPECT_EQ(f.find("Error while checking TCP connection"), std::string::npos) << f;
  }
}

TEST_F(E2E, DebugFromTheFileReachesSyslogWithSeverity7) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  CaptureSyslog();
  const std::string config =
      Write("config.yaml",
            "debug: true\nmetrics:\n  - name: ghost\n    type: process_check\n    freq: 1\n"
            "    params: {processName: korrin-no-such-process}\n");
  Serve("-c " + config + " -n ''", "process_up", "");
  bool saw_debug = false;
  for (const std::string& f : SyslogFrames()) {
    // Priority 0 * 8 + 7 is <7>, the debug severity.
    if (f.rfind("<7>", 0) == 0 &&
        f.find("level=debug msg=process_check name=ghost") != std::string::npos) {
      saw_debug = true;
    }
  }
  EXPECT_TRUE(saw_debug);
  // An empty namespace gives bare gauge names.
  EXPECT_NE(Read("scrape.txt").find("\nprocess_up{"), std::string::npos) << Read("scrape.txt");
}

TEST_F(E2E, WithoutSyslogLogsToStandardErrorAtInfo) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  const std::string config =
      Write("config.yaml",
            "metrics:\n  - name: ghost\n    type: process_check\n    freq: 1\n"
            "    params: {processName: korrin-no-such-process}\n");
  // A private, empty /run and no /dev/log: no syslog socket answers.
  Serve("-c " + config + " --debug", "process_up", "", Syslog::kAbsent);
  const std::string err = Read("stderr");
  // The newline right after the message shows that the entry carries no further fields.
  EXPECT_NE(err.find("level=error msg=\"korrin-exporter: Failed to create hook to syslog\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("level=info msg=\"Starting with options\" config="), std::string::npos);
  // --debug was given, yet without the syslog hook the level has to stay at info.
  EXPECT_EQ(err.find("level=debug"), std::string::npos);
}

// A real syslog daemon reads the frames: facility 0 (kern), the level's severity, argv[0] as tag.
TEST_F(E2E, RsyslogReceivesFramesWithFacilityZero) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private /run";
  if (Shell("command -v rsyslogd").exit_status != 0) GTEST_SKIP() << "rsyslogd is not installed";
  // SysSock.Use="off" keeps rsyslogd away from the system's own socket, so it listens only on the
  // one in dir_. The template writes facility, severity, tag and message between bars, which gives
  // lines such as "0|6|tag|message" to search for.
  Write("rsyslog.conf", "global(workDirectory=\"" + dir_ +
                            "\")\n"
                            "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                            "input(type=\"imuxsock\" Socket=\"" +
                            dir_ +
                            "/syslog\")\n"
                            "template(name=\"t\" type=\"string\" "
                            "string=\"%syslogfacility%|%syslogseverity%|%syslogtag%|%msg%\\n\")\n"
                            "*.* action(type=\"omfile\" file=\"" +
                            dir_ + "/messages\" template=\"t\")\n");
  const std::string config =
      Write("config.yaml",
            "metrics:\n  - name: ghost\n    type: process_check\n    freq: 1\n"
            "    params: {processName: korrin-no-such-process}\n");
  // CaptureSyslog is not called, because rsyslogd itself listens on the socket. The loop waits up
  // to 50 * 0.1 = 5 seconds for it, since the exporter connects its hook at start-up. Here the run
  // is ready when the daemon has written a check's entry, not when a scrape shows a gauge; grep's
  // complaint about a file not yet created is dropped. $d must name the same directory as dir_,
  // which the daemon's configuration uses.
  RunInNamespace({
      .args = "-c " + config,
      .before = "rsyslogd -n -f \"$d/rsyslog.conf\" -i \"$d/rsyslog.pid\" &\nrs=$!\n"
                "for i in $(seq 50); do [ -S \"$d/syslog\" ] && break; sleep 0.1; done\n",
      .ready = "grep -q msg=process_check \"$d/messages\" 2>/dev/null",
      .body = "kill $rs",
      .syslog = Syslog::kCaptured,
  });
  const std::string messages = Read("messages");
  // Ends at the bracket because the process id that follows differs on each run.
  const std::string tag = KORRIN_BINARY "[";
  EXPECT_NE(messages.find("0|6|" + tag), std::string::npos) << messages;
  // rsyslog's tag includes the colon, and the message keeps the space after it, hence ":| level".
  EXPECT_NE(messages.find(":| level=info msg=InitializeLog korrin-exporter=\"Added syslog hook to "
                          "korrin-exporter logging\""),
            std::string::npos)
      << messages;
  EXPECT_NE(messages.find("0|3|" + tag), std::string::npos) << messages;
  EXPECT_NE(messages.find("level=error msg=process_check name=ghost process_up=0"),
            std::string::npos)
      << messages;
}

TEST_F(E2E, FatalEntryReachesSyslogWithSeverity2) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private /run";
  CaptureSyslog();
  const std::string config = Write("dup.yaml",
                                   "metrics:\n  - {name: a, type: process_check, freq: 60}\n"
                                   "  - {name: a, type: process_check, freq: 60}\n");
  // The duplicate name ends the process during start-up, so there is no scrape to wait for and the
  // exit status is the binary's own.
  EXPECT_EQ(
      RunInNamespace({.args = "-c " + config, .syslog = Syslog::kCaptured, .foreground = true})
          .exit_status,
      1);
  bool saw_fatal = false;
  // A fatal entry has severity 2, so its frame starts with <2>. It must get out before the process
  // exits, or no frame would be found here.
  for (const std::string& f : SyslogFrames()) {
    if (f.rfind("<2>", 0) == 0 &&
        f.find("level=fatal msg=\"Error parsing YAML file: duplicate metric name: a\"\n") !=
            std::string::npos) {
      saw_fatal = true;
    }
  }
  EXPECT_TRUE(saw_fatal);
}

// A taken port is a failure (status 1), so a unit with Restart=on-failure starts it again.
TEST_F(E2E, PortInUseLogsAnErrorAndExitsOne) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  const std::string config = Write("config.yaml", "metrics: []\n");
  // The second exporter runs inside the snippet, so the first still holds port 2112 in the same
  // network namespace. Its errors go to a file of their own, apart from those of the first.
  const std::string then = "'" KORRIN_BINARY "' -c " + config + " 2>'" + dir_ +
                           "/second.err'; echo $? > '" + dir_ + "/second.rc'";
  // The configuration has no tests, so the wait is for a gauge about the exporter's own process.
  Serve("-c " + config, "process_open_fds", then, Syslog::kHost);
  EXPECT_EQ(Read("second.rc"), "1\n");
  EXPECT_NE(
      Read("second.err").find("level=error msg=\"listen tcp :2112: bind: address already in use\""),
      std::string::npos)
      << Read("second.err");
}

}  // namespace
