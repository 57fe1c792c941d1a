// The base of the tests that run the real binary: a private temporary directory, the file
// helpers they all use, and one way to launch the binary, either on its own or inside a private
// mount and network namespace (unshare, as root) where it has its own port 2112 and a syslog of
// the test's choosing. Afterwards any copy of sleep the test started from its directory
// ("<dir>/sleeper") is killed and the directory removed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/command_runner.h"
#include "support/temp_dir.h"

namespace testing_support {

class E2ESandbox : public ::testing::Test {
 public:
  // Where the binary's syslog entries go inside the namespace.
  enum class Syslog {
    kAbsent,    // an empty private /run and /dev/log covered: none answers, entries go to stderr
    kCaptured,  // <dir>/syslog is /run/syslog and /dev/log: call CaptureSyslog first
    kHost,      // the host's own /run and /dev/log
  };

  // One run of the binary in the namespace. Every piece of shell runs in <dir> with $d naming
  // it and <dir>/bin first on PATH, and may use these functions:
  //   scrape FILE      one scrape of /metrics into <dir>/FILE (status 0 when it answered 200);
  //   wait_for PATTERN scrapes into <dir>/scrape.txt until it shows the pattern (bounded);
  //   count NAME       the value of the series whose line starts with NAME in <dir>/scrape.txt
  //                    (0 when absent);
  //   valid FILE       promtool's verdict on <dir>/FILE, appended to <dir>/promtool.txt.
  struct Launch {
    std::string args{};    // the binary's arguments, as shell words the caller has quoted
    std::string prefix{};  // before the binary: assignments or a wrapper ("env -i ...", "setpriv")
    std::string before{};  // shell lines run before the syslog is set up and the binary starts
    // A shell condition retried every 0.1 s (at most 30 s) after the start, before `body`.
    std::string ready{};
    std::string body{};  // shell lines while it serves; $pid is the exporter
    Syslog syslog = Syslog::kAbsent;
    bool private_network = true;  // false: the caller's network namespace (already private)
    bool bash = false;            // the pieces are bash, not POSIX sh
    // The binary runs to its end in the foreground and its exit status is the run's.
    bool foreground = false;
    int timeout_seconds = 240;  // for the whole run
  };

 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes <dir>/name (bytes as given) and returns its path.
  std::string Write(const std::string& name, const std::string& text, bool executable = false);
  std::string Read(const std::string& name) const;
  // An executable shell script at <dir>/name.
  std::string WriteScript(const std::string& name, const std::string& body);
  static helpers::CommandResult Shell(const std::string& script);
  // A command running a copy of sleep whose command line names this directory, so that any
  // left running can be found (Leftovers) and is killed afterwards.
  std::string Sleeper() const;
  std::string Leftovers() const;
  // Root, with unshare able to give a private mount and network namespace with loopback up.
  static bool CanUnshare();

  // Binds a datagram socket at <dir>/syslog and reads the frames sent to it as they come (a
  // datagram socket holds only a few unread frames before the sender blocks).
  void CaptureSyslog();
  // Stops reading and returns every frame received, in order.
  std::vector<std::string> SyslogFrames();

  // The binary on its own, in <dir>, bounded in time; standard output and error are kept in
  // <dir>/stdout and <dir>/stderr.
  helpers::CommandResult RunBinary(const std::string& args, const std::string& prefix = "",
                                   int timeout_seconds = 120) const;
  // The binary inside the namespace as launch says; standard output and error are kept in
  // <dir>/stdout and <dir>/stderr, and <dir>/alive holds "yes" when a served binary was still
  // running at the end (it is stopped then).
  helpers::CommandResult RunInNamespace(const Launch& launch);

  std::string dir_;

 private:
  std::string ScriptFor(const Launch& launch) const;

  std::unique_ptr<TempDir> scratch_;
  int syslog_fd_ = -1;
  std::atomic<bool> syslog_stop_{false};
  std::thread syslog_reader_;
  std::vector<std::string> syslog_frames_;
};

}  // namespace testing_support
