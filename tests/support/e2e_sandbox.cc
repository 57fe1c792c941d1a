/*
 * Runs the real binary through generated shell scripts and keeps what it leaves behind in one
 * scratch directory. A namespace run turns a Launch into a script, writes it to that directory and
 * starts it under a time limit in fresh namespaces; a plain run needs only a one-line command.
 * Syslog capture adds a thread that collects frames until the test asks for them or ends. SetUp
 * must have made the directory before any other helper is used, since their paths and scripts
 * build on it.
 */
#include "support/e2e_sandbox.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// The helpers every launch script may call (see E2ESandbox::Launch).
constexpr const char* kShellHelpers =
    "scrape() { curl -sf -m 10 http://127.0.0.1:2112/metrics -o \"$d/$1\"; }\n"
    "wait_for() {\n"
    "  for i in $(seq 300); do\n"
    "    scrape scrape.txt && grep -qa \"$1\" \"$d/scrape.txt\" && return 0\n"
    "    sleep 0.1\n  done\n  return 1\n}\n"
    "count() { grep -a \"^$1\" \"$d/scrape.txt\" | awk '{print $NF}' | head -1 | "
    "grep . || echo 0; }\n"
    "valid() {\n  echo \"== $1\" >>\"$d/promtool.txt\"\n"
    "  promtool check metrics <\"$d/$1\" >>\"$d/promtool.txt\" 2>&1\n"
    // 3: lint remarks only; 1: the text does not parse.
    "  rc=$?\n"
    "  [ $rc -eq 0 ] || [ $rc -eq 3 ] || echo \"INVALID $1 ($rc)\" >>\"$d/promtool.txt\"\n"
    "}\n";

// A bind mount needs an existing target, so /dev/log is covered only where there is one. The
// script does not use set -e, so a false test here does not end it.
std::string SyslogMounts(const E2ESandbox::Launch& launch) {
  switch (launch.syslog) {
    case E2ESandbox::Syslog::kAbsent:
      return "mkdir -p \"$d/run\"\nmount --bind \"$d/run\" /run\n"
             "[ -e /dev/log ] && mount --bind /dev/null /dev/log\n";
    case E2ESandbox::Syslog::kCaptured:
      return "[ -e /dev/log ] && mount --bind \"$d/syslog\" /dev/log\nmount --bind \"$d\" /run\n";
    case E2ESandbox::Syslog::kHost:
      return "";
  }
  return "";
}

}  // namespace

void E2ESandbox::SetUp() {
  // Readable by an unprivileged user where a test runs the binary as one.
  scratch_ = std::make_unique<TempDir>(0755);
  // On failure dir_ stays empty, which TearDown checks for.
  ASSERT_FALSE(scratch_->path().empty());
  dir_ = scratch_->path();
}

void E2ESandbox::TearDown() {
  // Called to join the reader thread, which must be done before its socket is closed and before
  // the members it uses go away.
  SyslogFrames();
  if (syslog_fd_ >= 0) ::close(syslog_fd_);
  // With an empty dir_ the pattern below would be just "/sleeper" and could kill processes of
  // others.
  if (dir_.empty()) return;
  helpers::ProcessRunner runner;  // only the sleepers this test started
  runner.Run({"pkill", "-KILL", "-f", dir_ + "/sleeper"});
  scratch_.reset();
}

std::string E2ESandbox::Write(const std::string& name, const std::string& text, bool executable) {
  return scratch_->Write(name, text, executable);
}

std::string E2ESandbox::Read(const std::string& name) const { return scratch_->Read(name); }

std::string E2ESandbox::WriteScript(const std::string& name, const std::string& body) {
  return Write(name, "#!/bin/sh\n" + body, true);
}

helpers::CommandResult E2ESandbox::Shell(const std::string& script) {
  helpers::ProcessRunner runner;
  return runner.Run({"/bin/sh", "-c", script});
}

std::string E2ESandbox::Sleeper() const {
  Shell("cp /bin/sleep '" + dir_ + "/sleeper'");
  // The 300 seconds bound a copy that nothing kills.
  return "'" + dir_ + "/sleeper' 300";
}

std::string E2ESandbox::Leftovers() const {
  helpers::ProcessRunner runner;
  // The pattern is matched against whole command lines, so the directory in the path picks out
  // this test's copies. The output is empty when none is left.
  return runner.Run({"pgrep", "-af", dir_ + "/sleeper"}).output;
}

bool E2ESandbox::CanUnshare() {
  helpers::ProcessRunner runner;
  // The user is checked first, so unshare is not tried without root. The command then tries the
  // steps a private run depends on.
  return ::geteuid() == 0 &&
         runner.Run({"unshare", "-m", "-n", "/bin/sh", "-c", "ip link set lo up"}).exit_status == 0;
}

void E2ESandbox::CaptureSyslog() {
  syslog_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/syslog", dir_.c_str());
  // On failure the assertion returns from this function, so no reader is started on an unbound
  // socket.
  ASSERT_EQ(::bind(syslog_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  syslog_reader_ = std::thread([this] {
    char buf[8192];
    while (!syslog_stop_.load()) {
      pollfd p{syslog_fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice the stop flag even when no frame comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(syslog_fd_, buf, sizeof buf, MSG_DONTWAIT);
      // No lock is needed: only this thread touches the frames until SyslogFrames has joined it.
      if (n > 0) syslog_frames_.emplace_back(buf, static_cast<size_t>(n));
    }
  });
}

std::vector<std::string> E2ESandbox::SyslogFrames() {
  // The flag is not reset, so a second call returns the same frames.
  syslog_stop_ = true;
  if (syslog_reader_.joinable()) syslog_reader_.join();
  return syslog_frames_;
}

helpers::CommandResult E2ESandbox::RunBinary(const std::string& args, const std::string& prefix,
                                             int timeout_seconds) const {
  helpers::ProcessRunner runner;
  return runner.Run(
      {"timeout", std::to_string(timeout_seconds), "/bin/sh", "-c",
       "cd '" + dir_ + "' && " + prefix + " '" KORRIN_BINARY "' " + args + " >stdout 2>stderr"});
}

std::string E2ESandbox::ScriptFor(const Launch& launch) const {
  std::string script = "set -u\nd='" + dir_ + "'\ncd \"$d\"\nexport PATH=\"$d/bin:$PATH\"\n";
  script += kShellHelpers;
  // A new network namespace starts with its loopback interface down.
  if (launch.private_network) script += "ip link set lo up\n";
  script += launch.before + "\n" + SyslogMounts(launch);
  const std::string start =
      launch.prefix + " '" KORRIN_BINARY "' " + launch.args + " >\"$d/stdout\" 2>\"$d/stderr\"";
  // The binary is the script's last command, so its exit status becomes the script's.
  if (launch.foreground) return script + start + "\n";
  // A run cut short by its time limit still stops the binary, which would otherwise run on
  // beside the tests after it.
  script += start + " &\npid=$!\ntrap 'kill $pid 2>/dev/null' EXIT\ntrap 'exit 1' TERM\n";
  if (!launch.ready.empty()) {
    // 300 tries with 0.1 s between them make about 30 s. The body runs even if the condition never
    // held.
    script += "for i in $(seq 300); do " + launch.ready + " && break; sleep 0.1; done\n";
  }
  // kill -0 only asks whether the process exists. The closing exit 0 hides the binary's own
  // status, so the alive file is what tells a test that it kept running.
  return script + launch.body +
         "\nif kill -0 $pid 2>/dev/null; then echo yes >\"$d/alive\"; fi\n"
         "kill $pid 2>/dev/null\nwait $pid 2>/dev/null\nexit 0\n";
}

helpers::CommandResult E2ESandbox::RunInNamespace(const Launch& launch) {
  const std::string script = Write("launch.sh", ScriptFor(launch));
  // unshare replaces itself with the shell, so the TERM that timeout sends reaches the script's
  // traps.
  std::vector<std::string> argv = {"timeout", std::to_string(launch.timeout_seconds), "unshare",
                                   "-m"};
  if (launch.private_network) argv.emplace_back("-n");
  argv.push_back(launch.bash ? "/bin/bash" : "/bin/sh");
  argv.push_back(script);
  helpers::ProcessRunner runner;
  return runner.Run(argv);
}

}  // namespace testing_support
