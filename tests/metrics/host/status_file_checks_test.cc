/*
 * Runs the checks that judge a host by the first line of a small status file, and compares the
 * gauges, error entries and debug entries they leave. A case writes its file or scripts a
 * command's answer, starts the log capture, builds the check with StartedCheck, runs it once or
 * more and then reads the series by its full label list. The log capture comes before the check so
 * that entries from start-up on are seen. MessagesOf serves the last question, which of two
 * loggers a check writes to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/command_runner.h"
#include "helpers/log.h"
#include "metrics/host/vpn_check.h"
#include "metrics/metrics.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace {

using helpers::CommandResult;
using helpers::Level;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::StartedCheck;
using testing_support::TempDir;

// The component given here comes back as the third label value, lb, in the series the tests look
// up; the path is the fourth.
std::string FileParams(const std::string& path) {
  return "{filepath: '" + path + "', component: lb}";
}

// This is the first of two error entries for a missing file; "File read error" follows it.
std::string NotFound(const std::string& path) {
  return "File open error : open " + path + ": no such file or directory";
}

// nullopt content: the file is not created.
struct RoleCase {
  // Used as the file name and as the check's name, so each case has a series of its own.
  std::string name{};
  std::optional<std::string> content{};
  int status{};
};

// The line ending, LF or CRLF, is dropped before the comparison and may be missing altogether.
// Nothing else is trimmed: "MASTER " with a trailing blank gives 0, and so does a file whose first
// line is empty even though MASTER follows.
TEST(KeepalivedStatus, OnlyExactlyMasterOrBackupIsHealthy) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<RoleCase> cases = {
      {"ka-master", "MASTER\n", 1},
      {"ka-backup-no-lf", "BACKUP", 1},
      {"ka-master-crlf", "MASTER\r\nrest\n", 1},
      {"ka-fault", "FAULT\n", 0},
      {"ka-lower", "master\n", 0},
      {"ka-trailing-blank", "MASTER \n", 0},
      {"ka-second-line", "\nMASTER\n", 0},
      {"ka-empty", "", 0},
      {"ka-missing", std::nullopt, 0},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    if (c.content) dir.Write(c.name, *c.content);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "keepalived_status", FileParams(path)));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "keepalived_status", {c.name, "keepalived_status", "lb", path}),
              c.status);
    // A missing file gives two errors and an empty one only the read error. A readable file with
    // another word, such as FAULT, sets the gauge to 0 without any error entry.
    std::vector<std::string> errors;
    if (!c.content) errors.push_back(NotFound(path));
    if (!c.content || c.content->empty()) errors.push_back("File read error");
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(errors));
    // The debug entry is expected in failing cases as well, with the same value as the gauge.
    const auto debug = logs.Find("keepalived_status");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->fields.at("keepalived_status"), std::to_string(c.status));
  }
}

// UNREACHABLE contains the healthy word, so this case would fail if the check searched for
// REACHABLE instead of comparing the whole line.
TEST(PingEipStatus, OnlyReachableIsHealthy) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<RoleCase> cases = {
      {"pe-reachable", "REACHABLE\n", 1},
      {"pe-unreachable", "UNREACHABLE\n", 0},
      {"pe-missing", std::nullopt, 0},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    if (c.content) dir.Write(c.name, *c.content);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "ping_eip_status", FileParams(path)));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "ping_eip_status", {c.name, "ping_eip_status", "lb", path}),
              c.status);
    std::vector<std::string> errors;
    if (!c.content) errors = {NotFound(path), "File read error"};
    // Unlike keepalived_status, this check also logs an error under its own type name whenever the
    // gauge is 0. A missing file therefore gives three errors in this order, and UNREACHABLE gives
    // one.
    if (c.status == 0) errors.push_back("ping_eip_status");
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(errors));
    EXPECT_THAT(logs.Messages(Level::kDebug), ElementsAre("ping_eip_status"));
  }
}

// The line read is itself a label value, so new content opens a new series and leaves the older
// ones at their last value.
TEST(ReadStatusFile, KeepsASeriesForEveryFirstLineSeen) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.Write("state", "ok\nmore\n");
  LogCapture logs;
  auto check = StartedCheck(MakeTest("rs-rewrite", "read_statusfile", FileParams(path)));
  auto series = [&](const std::string& content) {
    return GaugeValue(*check, "read_status",
                      {"rs-rewrite", "read_statusfile", "lb", path, content});
  };
  check->Run({});
  EXPECT_EQ(series("ok"), 1);
  dir.Write("state", "degraded\n");
  check->Run({});
  EXPECT_EQ(series("ok"), 1);
  EXPECT_EQ(series("degraded"), 1);
  std::filesystem::remove(path);
  check->Run({});
  // With the file gone there is no line to use as a label, so the failure is published as 0 on the
  // series with empty content, while "ok" stays at 1.
  EXPECT_EQ(series(""), 0);
  EXPECT_EQ(series("ok"), 1);
  EXPECT_THAT(logs.Messages(Level::kError), ElementsAre(NotFound(path), "File read error"));
}

// The status tells whether a line could be read, not what it says. An empty first line and an
// empty file share the label value "", but the first gives 1 and the second 0. A CR is removed
// only as part of CRLF, and a line is cut at 4096 characters.
TEST(ReadStatusFile, ReadsTheFirstLine) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Longer than the 4096 characters kept, so the label must hold exactly the first 4096.
  const std::string long_line(5000, 'a');
  struct Case {
    std::string name{};
    std::string content{};
    std::string line{};
    int status{};
  };
  const std::vector<Case> cases = {
      {"rs-empty-first-line", "\nsecond\n", "", 1},
      {"rs-crlf", "up\r\n", "up", 1},
      {"rs-cr-without-lf", "up\r", "up\r", 1},
      {"rs-long", long_line + "\n", long_line.substr(0, 4096), 1},
      {"rs-empty-file", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.content);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "read_statusfile", FileParams(path)));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "read_status", {c.name, "read_statusfile", "lb", path, c.line}),
              c.status);
    const auto debug = logs.Find("read_statusfile");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->fields.at("read_status"), std::to_string(c.status));
  }
}

// Each tunnel state is 1 only for a first line of "0"; "0\r" counts as down. A line other than 0
// logs its own DOWN entry, exit status 1 logs none, and exit status 2 logs "Unable to execute
// command". The closing "vpn_check failed" comes once, however many of the two are down.
TEST(VpnCheck, UpOnlyWhenTheFirstLineIsZero) {
  struct Case {
    std::string name{};
    CommandResult ipsec{};
    CommandResult bgpd{};
    int ipsec_up{};
    int bgpd_up{};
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
    FakeCommandRunner runner;
    // Answers are tied to the full command text, so a changed path or option in the check would no
    // longer meet its scripted answer.
    runner.OnShell("head -1 /tmp/ipsecstatus", c.ipsec).OnShell("head -1 /tmp/bgpdstatus", c.bgpd);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "vpn_check", "{component: vpn}"));
    check->Run({});
    // Both commands run in this order in each case, so a failed ipsec query must not keep bgpd
    // from being read.
    EXPECT_THAT(runner.ShellLines(),
                ElementsAre("head -1 /tmp/ipsecstatus", "head -1 /tmp/bgpdstatus"));
    const std::vector<std::string> labels{c.name, "vpn_check", "vpn"};
    EXPECT_EQ(GaugeValue(*check, "ipsec_status", labels), c.ipsec_up);
    EXPECT_EQ(GaugeValue(*check, "bgpd_status", labels), c.bgpd_up);
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(c.errors));
    const auto debug = logs.Find("vpn_check");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->fields.at("ipsec_status"), std::to_string(c.ipsec_up));
    EXPECT_EQ(debug->fields.at("bgpd_status"), std::to_string(c.bgpd_up));
  }
}

// Records the messages of the one logger it is added to.
class MessagesOf final : public helpers::LogHook {
 public:
  explicit MessagesOf(helpers::Logger& logger) : logger_(logger) {}
  // The hook is handed over as a shared pointer, and Detach needs the same one to find it again.
  void Attach(const std::shared_ptr<MessagesOf>& self) { logger_.AddHook(self); }
  void Detach(const std::shared_ptr<MessagesOf>& self) { logger_.RemoveHook(self); }
  std::string Fire(const helpers::Entry& entry, const std::string& /*formatted*/) override {
    // Registration entries are left out, so that they count for neither logger.
    if (entry.message.rfind("Initialising ", 0) != 0) messages.push_back(entry.message);
    return "";
  }
  std::vector<std::string> messages;

 private:
  helpers::Logger& logger_;
};

// keepalived_status and ping_eip_status keep all their entries, from decoding on, off the
// configured logger (and so off syslog); the other status checks use it.
TEST(StatusFileChecks, EachCheckWritesToItsOwnLogger) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The number 5 stands where a text is expected, which makes decoding fail and gives the first
  // entry to look for. The missing file provides a reason for more.
  const std::string params = "{component: 5, filepath: '" + dir.Path("missing") + "'}";
  struct Case {
    std::string type{};
    bool default_logger{};
  };
  const std::vector<Case> cases = {
      {"keepalived_status", true},
      {"ping_eip_status", true},
      {"read_statusfile", false},
      {"vpn_check", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    FakeCommandRunner runner;
    LogCapture logs;
    auto configured = std::make_shared<MessagesOf>(helpers::Logobj());
    auto fallback = std::make_shared<MessagesOf>(helpers::DefaultLogger());
    // Both hooks go on before the check is built, because the decoding error has to be the first
    // message recorded.
    configured->Attach(configured);
    fallback->Attach(fallback);
    auto check = StartedCheck(MakeTest("logger-" + c.type, c.type, params));
    check->Run({});
    // Detached before the assertions: the loggers outlive this loop, and a failing ASSERT returns
    // from the test at once.
    configured->Detach(configured);
    fallback->Detach(fallback);
    const std::vector<std::string>& own =
        c.default_logger ? fallback->messages : configured->messages;
    const std::vector<std::string>& other =
        c.default_logger ? configured->messages : fallback->messages;
    EXPECT_THAT(other, IsEmpty());
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.front().rfind("Error decoding params", 0), 0u) << own.front();
    // The decoding error does not end the check; at least one more entry has to follow it on the
    // same logger.
    EXPECT_GE(own.size(), 2u);
  }
}

TEST(VpnCheck, ReadsRealStatusFilesWithOneMissing) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string ipsec = dir.Write("ipsecstatus", "0\n");
  // Points the check at the test's own files, ipsec first and bgpd second. The object has to stay
  // alive until Run has finished. The bgpd file is never written.
  metrics::ScopedVpnStatusFilesForTest files({ipsec, dir.Path("bgpdstatus")});
  LogCapture logs;
  auto check = StartedCheck(MakeTest("vpn-host-bgpd-missing", "vpn_check", "{component: vpn}"));
  check->Run({});
  const std::vector<std::string> labels{"vpn-host-bgpd-missing", "vpn_check", "vpn"};
  EXPECT_EQ(GaugeValue(*check, "ipsec_status", labels), 1);
  EXPECT_EQ(GaugeValue(*check, "bgpd_status", labels), 0);
  // A missing file adds no "bgpd status DOWN" entry; only the summary is logged.
  EXPECT_THAT(logs.Messages(Level::kError), ElementsAre("vpn_check failed"));
}

}  // namespace
