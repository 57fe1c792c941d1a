/*
 * Tests vpn_check, which turns the first lines of two status files into the gauges ipsec_status
 * and bgpd_status. The table test scripts the answer to each head command and checks commands,
 * gauges, errors and the debug entry. A second test replaces the paths and reads real files, and
 * the last one checks that the entries go to the configured logger. The fake runner is set up
 * before the check runs, since the check gets its answers from it.
 */
#include "metrics/host/vpn_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/host/status_file_fixtures.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "support/fakes.h"

namespace {

using helpers::CommandResult;
using helpers::Level;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::ExitStatus;
using testing_support::ExpectEntriesOnOneLogger;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::NotStarted;
using testing_support::Output;
using testing_support::StartedCheck;
using testing_support::TempDir;

TEST(VpnCheck, UpOnlyWhenTheFirstLineIsZero) {
  struct Case {
    std::string name{};
    // The scripted result of one head command: its output, or an exit status without output.
    CommandResult ipsec{};
    CommandResult bgpd{};
    int ipsec_up{};
    int bgpd_up{};
    // In the order logged: the ipsec entry, then the bgpd entry, then the summary.
    std::vector<std::string> errors{};
  };
  const std::vector<Case> cases = {
      {"vpn-both-up", Output("0\n"), Output("0"), 1, 1, {}},
      {"vpn-bgpd-down",
       Output("0\n"),
       Output("1\n"),
       1,
       0,
       {"bgpd status DOWN", "vpn_check failed"}},
      {"vpn-ipsec-missing", ExitStatus(1), Output("0\n"), 0, 1, {"vpn_check failed"}},
      {"vpn-ipsec-crlf",
       Output("0\r\n"),
       Output("0\n"),
       0,
       1,
       {"IPSEC status DOWN", "vpn_check failed"}},
      {"vpn-head-broken",
       ExitStatus(2),
       ExitStatus(2),
       0,
       0,
       {"Unable to execute command", "Unable to execute command", "vpn_check failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell("head -1 /tmp/ipsecstatus", c.ipsec).OnShell("head -1 /tmp/bgpdstatus", c.bgpd);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "vpn_check", "{component: vpn}"));
    check->Run({});
    // The second command is expected even after the first has failed, as in vpn-ipsec-missing,
    // where bgpd still reads 1.
    EXPECT_THAT(runner.ShellLines(),
                ElementsAre("head -1 /tmp/ipsecstatus", "head -1 /tmp/bgpdstatus"));
    const std::vector<std::string> labels{c.name, "vpn_check", "vpn"};
    EXPECT_EQ(GaugeValue(*check, "ipsec_status", labels), c.ipsec_up);
    EXPECT_EQ(GaugeValue(*check, "bgpd_status", labels), c.bgpd_up);
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(c.errors));
    const auto debug = logs.Find("vpn_check");
    ASSERT_TRUE(debug.has_value());
    // The debug entry repeats both gauge values as text, so the log alone shows which of the two
    // was down.
    EXPECT_EQ(debug->fields.at("ipsec_status"), std::to_string(c.ipsec_up));
    EXPECT_EQ(debug->fields.at("bgpd_status"), std::to_string(c.bgpd_up));
  }
}

TEST(VpnCheck, ReadsRealStatusFilesWithOneMissing) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string ipsec = dir.Write("ipsecstatus", "0\n");
  // Only the ipsec file exists at these paths, so one run covers a readable file and a missing
  // one.
  metrics::ScopedVpnStatusFilesForTest files({ipsec, dir.Path("bgpdstatus")});
  LogCapture logs;
  auto check = StartedCheck(MakeTest("vpn-host-bgpd-missing", "vpn_check", "{component: vpn}"));
  check->Run({});
  const std::vector<std::string> labels{"vpn-host-bgpd-missing", "vpn_check", "vpn"};
  EXPECT_EQ(GaugeValue(*check, "ipsec_status", labels), 1);
  EXPECT_EQ(GaugeValue(*check, "bgpd_status", labels), 0);
  EXPECT_THAT(logs.Messages(Level::kError), ElementsAre("vpn_check failed"));
}

TEST(VpnCheck, WritesEveryEntryToTheConfiguredLogger) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  // Neither command gets to start, so the run has failures to log on top of the decoding error
  // that the shared helper provokes.
  runner.OnShell("head -1 /tmp/ipsecstatus", NotStarted());
  runner.OnShell("head -1 /tmp/bgpdstatus", NotStarted());
  // False selects the configured logger; the default logger must then stay empty.
  ExpectEntriesOnOneLogger("vpn_check", false);
}

}  // namespace
