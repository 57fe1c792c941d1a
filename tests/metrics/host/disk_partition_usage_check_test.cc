/*
 * Tests the two threshold flags, above 60 and above 75 percent, that disk_partition_usage_check
 * publishes from canned shell results. With a diskName the check runs the usage pipeline for that
 * disk and raises one flag at most; without one it reads the whole `df -h` listing, where
 * different file systems can raise both. The flags are compared with the gauges, the log entry and
 * the text written to standard error, which is captured around Run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/host/df_output.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "support/fakes.h"

namespace {

using helpers::CommandResult;
using testing::ElementsAre;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::kDf;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::StartedCheck;
using testing_support::UsageLine;

TEST(DiskPartitionUsageCheck, NamedDiskRaisesAtMostOneStrictFlag) {
  struct Case {
    std::string name{};
    CommandResult pipeline{};
    int above_60{};
    int above_75{};
  };
  // Both limits are strict and the bands do not overlap: 60 raises nothing, 61 to 75 raises just
  // the lower flag, and from 76 on the upper flag replaces it. A failed or unreadable result
  // leaves both at 0.
  const std::vector<Case> cases = {
      {"dpuc-60", Output("60\n"), 0, 0},
      {"dpuc-61", Output("61\n"), 1, 0},
      {"dpuc-75", Output("75\n"), 1, 0},
      {"dpuc-76", Output("76\n"), 0, 1},
      {"dpuc-80", Output("80\n"), 0, 1},
      {"dpuc-no-line", ExitStatus(1), 0, 0},
      {"dpuc-pipeline-broken", ExitStatus(2), 0, 0},
      {"dpuc-not-a-number", Output("-\n"), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell(UsageLine("/var"), c.pipeline);
    LogCapture logs;
    auto check = StartedCheck(
        MakeTest(c.name, "disk_partition_usage_check", "{diskName: /var, component: storage}"));
    // Capturing starts after the check is started and ends before the expectations, so `err` holds
    // what Run wrote and no failure text from the test itself.
    testing::internal::CaptureStderr();
    check->Run({});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(runner.ShellLines(), ElementsAre(UsageLine("/var")));
    const std::vector<std::string> labels{c.name, "disk_partition_usage_check", "storage"};
    EXPECT_EQ(GaugeValue(*check, "diskusage_above_60", labels), c.above_60);
    EXPECT_EQ(GaugeValue(*check, "diskusage_above_75", labels), c.above_75);
    // The two messages follow each other with no space or line break between them.
    EXPECT_EQ(err, "setting diskusage_above_60=" + std::to_string(c.above_60) +
                       "setting diskusage_above_75=" + std::to_string(c.above_75));
    const auto info = logs.Find("disk_partition_usage_check");
    ASSERT_TRUE(info.has_value());
    // A flag that is not raised still has its field in the entry, with an empty name.
    EXPECT_EQ(info->fields.at("diskName_60"), c.above_60 ? "/var" : "");
    EXPECT_EQ(info->fields.at("diskName_75"), c.above_75 ? "/var" : "");
  }
}

TEST(DiskPartitionUsageCheck, WithoutANameEveryFileSystemCounts) {
  struct Case {
    std::string name{};
    std::string df{};
    int above_60{};
    int above_75{};
    std::map<std::string, std::string> fields{};
  };
  // Each flag reports one disk, the last in listing order within its band, not the fullest. In the
  // second row /var/log at 80% comes after / at 90% and takes its place, while /data at 65% keeps
  // the lower flag.
  const std::vector<Case> cases = {
      {"dpuc-all-both",
       kDf,
       1,
       1,
       {{"diskName_60", "/data"},
        {"diskUsage_60", "65"},
        {"diskName_75", "/"},
        {"diskUsage_75", "90"}}},
      {"dpuc-all-last-wins",
       std::string(kDf) + "/dev/vdc1  100G   80G   20G  80% /var/log\n",
       1,
       1,
       {{"diskName_60", "/data"}, {"diskName_75", "/var/log"}, {"diskUsage_75", "80"}}},
      {"dpuc-all-calm",
       "Filesystem Size Used Avail Use% Mounted on\n/dev/vda1 9G 1G 8G 11% /\n",
       0,
       0,
       {{"diskName_60", ""}, {"diskUsage_60", "0"}, {"diskName_75", ""}}},
      {"dpuc-all-df-broken", "", 0, 0, {{"diskName_75", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    // A row with empty `df` text stands for a df that fails with exit status 2.
    runner.OnShell("/bin/df -h", c.df.empty() ? ExitStatus(2) : Output(c.df));
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "disk_partition_usage_check", "{component: root}"));
    testing::internal::CaptureStderr();
    check->Run({});
    // The text is dropped here, but the call is still needed: it ends the capture, and googletest
    // allows just one at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(runner.ShellLines(), ElementsAre("/bin/df -h"));
    const std::vector<std::string> labels{c.name, "disk_partition_usage_check", "root"};
    EXPECT_EQ(GaugeValue(*check, "diskusage_above_60", labels), c.above_60);
    EXPECT_EQ(GaugeValue(*check, "diskusage_above_75", labels), c.above_75);
    const auto info = logs.Find("disk_partition_usage_check");
    ASSERT_TRUE(info.has_value());
    for (const auto& [key, value] : c.fields) EXPECT_EQ(info->fields.at(key), value) << key;
  }
}

TEST(DiskPartitionUsageCheck, RunsContinueOneUnbrokenLineOnStandardError) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell("/bin/df -h", Output(kDf));
  LogCapture logs;
  // With no parameters at all the check also takes the whole listing.
  auto check = StartedCheck(MakeTest("dpuc-two-runs", "disk_partition_usage_check", ""));
  testing::internal::CaptureStderr();
  check->Run({});
  check->Run({});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "setting diskusage_above_60=1setting diskusage_above_75=1"
            "setting diskusage_above_60=1setting diskusage_above_75=1");
}

}  // namespace
