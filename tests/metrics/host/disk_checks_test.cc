/*
 * Tests three disk checks that get their figures from df through a fake command runner. Each case
 * scripts the exact shell line, starts the check, runs it, and then compares the commands, gauges
 * and log fields. The partition check and the usage check with a disk name read one number from a
 * shell pipeline, whereas the mount check and the usage check without a name go through the whole
 * listing. The usage check also writes to standard error, so its tests capture that stream around
 * Run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "support/fakes.h"

namespace {

using helpers::CommandResult;
using helpers::Level;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::StartedCheck;

// Rebuilds the command the checks must run. It keeps rows holding the disk as a whole word,
// squeezes repeated spaces, takes the fifth column and deletes the percent sign: the row for /data
// in the listing below, at 65%, comes out as 65.
std::string UsageLine(const std::string& disk) {
  return "/bin/df -h | /bin/grep -w " + disk +
         " | /usr/bin/tr -s \" \" \" \" | /usr/bin/awk '{ print $5 }' | /usr/bin/tr -d %";
}

// One row is above 75 percent (/ at 90), one lies between the limits (/data at 65) and the others
// are below 60. The tests that use this listing depend on those figures and on the row order.
const char* const kDf =
    "Filesystem      Size  Used Avail Use% Mounted on\n"
    "/dev/vda1        50G   45G  5.0G  90% /\n"
    "\n"
    "short line\n"
    "/dev/vdb1       100G   65G   35G  65% /data\n"
    "tmpfs           1.0G     0  1.0G   0% /dev/shm\n"
    "//nas/share     1.0T  100G  900G  10% /mnt/my disk\n";

// Whatever the pipeline returns, a run publishes a number and logs its info entry; a reading that
// cannot be had is published as 0.
TEST(DiskPartitionCheck, PublishesTheUsePercentageOfTheNamedDisk) {
  struct Case {
    std::string name{};
    CommandResult pipeline{};
    double usage{};
    std::vector<std::string> errors{};
  };
  // Line breaks are dropped before the number is parsed, so 45 and 12 on separate lines become
  // 4512. Exit status 1 gives 0 without an error, while status 2 also gives 0 but logs one, as
  // does text that is not a number.
  const std::vector<Case> cases = {
      {"dpc-one-line", Output("61\n"), 61, {}},
      {"dpc-two-lines-run-together", Output("45\n12\n"), 4512, {}},
      {"dpc-no-line", ExitStatus(1), 0, {}},
      {"dpc-pipeline-broken", ExitStatus(2), 0, {"Unable to execute command"}},
      {"dpc-not-a-number", Output("-\n"), 0, {"Error converting string to float "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    runner.OnShell(UsageLine("/data"), c.pipeline);
    LogCapture logs;
    auto check = StartedCheck(
        MakeTest(c.name, "disk_partition_check", "{diskName: /data, component: storage}"));
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAre(UsageLine("/data")));
    EXPECT_EQ(
        GaugeValue(*check, "disk_capacity", {c.name, "disk_partition_check", "/data", "storage"}),
        c.usage);
    // Errors are compared by their beginning, because the conversion message continues after the
    // text given in the table.
    std::vector<testing::Matcher<std::string>> errors;
    for (const std::string& e : c.errors) errors.push_back(testing::StartsWith(e));
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(errors));
    const auto info = logs.Find("disk_partition_check");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->level, Level::kInfo);
    // The expected text comes from the logger's own number formatting, so the comparison does not
    // depend on how a double is printed.
    EXPECT_EQ(info->fields.at("disk_usage"), helpers::LogValue(c.usage).Text());
    EXPECT_EQ(info->fields.at("disk_name"), "/data");
  }
}

// The flags mark separate bands. 60 raises neither, 61 to 75 raises only the lower flag, and from
// 76 on only the upper one is raised, with the lower back at 0.
TEST(DiskPartitionUsageCheck, NamedDiskRaisesAtMostOneStrictFlag) {
  struct Case {
    std::string name{};
    std::string usage{};
    int above_60{};
    int above_75{};
  };
  const std::vector<Case> cases = {
      {"dpuc-60", "60\n", 0, 0}, {"dpuc-61", "61\n", 1, 0}, {"dpuc-75", "75\n", 1, 0},
      {"dpuc-76", "76\n", 0, 1}, {"dpuc-80", "80\n", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    runner.OnShell(UsageLine("/var"), Output(c.usage));
    LogCapture logs;
    auto check = StartedCheck(
        MakeTest(c.name, "disk_partition_usage_check", "{diskName: /var, component: storage}"));
    // Capturing starts after the check is started, so the text holds just what Run writes.
    testing::internal::CaptureStderr();
    check->Run({});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(runner.ShellLines(), ElementsAre(UsageLine("/var")));
    const std::vector<std::string> labels{c.name, "disk_partition_usage_check", "storage"};
    EXPECT_EQ(GaugeValue(*check, "diskusage_above_60", labels), c.above_60);
    EXPECT_EQ(GaugeValue(*check, "diskusage_above_75", labels), c.above_75);
    // The two messages follow each other with no space or line break: 61 gives "setting
    // diskusage_above_60=1setting diskusage_above_75=0".
    EXPECT_EQ(err, "setting diskusage_above_60=" + std::to_string(c.above_60) +
                       "setting diskusage_above_75=" + std::to_string(c.above_75));
    const auto info = logs.Find("disk_partition_usage_check");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->fields.at("diskName_60"), c.above_60 ? "/var" : "");
    EXPECT_EQ(info->fields.at("diskName_75"), c.above_75 ? "/var" : "");
  }
}

// With no diskName the check reads the plain df listing, and different rows can raise both flags
// in the same run, unlike a named disk.
TEST(DiskPartitionUsageCheck, WithoutANameEveryFileSystemCounts) {
  struct Case {
    std::string name{};
    std::string df{};
    int above_60{};
    int above_75{};
    std::map<std::string, std::string> fields{};
  };
  // Each band reports the last row that falls into it, not the fullest. With the added row,
  // /var/log at 80 replaces / at 90 in the upper band, while /data at 65 stays in the lower. When
  // no row qualifies, the name is empty and the usage is 0.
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
    FakeCommandRunner runner;
    // An empty listing in the table stands for a failing df, scripted as exit status 2.
    runner.OnShell("/bin/df -h", c.df.empty() ? ExitStatus(2) : Output(c.df));
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "disk_partition_usage_check", "{component: root}"));
    testing::internal::CaptureStderr();
    check->Run({});
    // The text is not needed, but the call ends the capture. GoogleTest allows one stderr capture
    // at a time, so the next case could not start its own without it.
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(runner.ShellLines(), ElementsAre("/bin/df -h"));
    const std::vector<std::string> labels{c.name, "disk_partition_usage_check", "root"};
    EXPECT_EQ(GaugeValue(*check, "diskusage_above_60", labels), c.above_60);
    EXPECT_EQ(GaugeValue(*check, "diskusage_above_75", labels), c.above_75);
    const auto info = logs.Find("disk_partition_usage_check");
    ASSERT_TRUE(info.has_value());
    // Only the fields a case lists are compared, so a case can leave out those it does not care
    // about.
    for (const auto& [key, value] : c.fields) EXPECT_EQ(info->fields.at(key), value) << key;
  }
}

// The second run must add its text directly after the first, with no line break at the end of a
// run.
TEST(DiskPartitionUsageCheck, RunsContinueOneUnbrokenLineOnStandardError) {
  FakeCommandRunner runner;
  runner.OnShell("/bin/df -h", Output(kDf));
  LogCapture logs;
  auto check = StartedCheck(MakeTest("dpuc-two-runs", "disk_partition_usage_check", ""));
  testing::internal::CaptureStderr();
  check->Run({});
  check->Run({});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "setting diskusage_above_60=1setting diskusage_above_75=1"
            "setting diskusage_above_60=1setting diskusage_above_75=1");
}

// The mount point has to equal diskName as a whole: /data counts as mounted, but /dat does not,
// although it is a prefix. A failing df is reported as not mounted.
TEST(DriveMountCheck, MatchesTheMountPointExactly) {
  struct Case {
    std::string name{};
    std::string params{};
    std::string disk{};
    CommandResult df{};
    int mounted{};
  };
  // Mounted is the sixth word of the header, where the data rows have their mount point, so that
  // case shows the header is not taken for a row. The row for /mnt/my disk has only /mnt/my as its
  // sixth word, and the full name finds no match.
  const std::vector<Case> cases = {
      {"dmc-mounted", "{diskName: /data}", "/data", Output(kDf), 1},
      {"dmc-root", "{diskName: /}", "/", Output(kDf), 1},
      {"dmc-prefix-only", "{diskName: /dat}", "/dat", Output(kDf), 0},
      {"dmc-missing", "{diskName: /backup}", "/backup", Output(kDf), 0},
      {"dmc-header-is-no-mount", "{diskName: Mounted}", "Mounted", Output(kDf), 0},
      {"dmc-space-in-mount", "{diskName: /mnt/my disk}", "/mnt/my disk", Output(kDf), 0},
      {"dmc-no-name", "{component: data}", "", Output(kDf), 0},
      {"dmc-df-broken", "{diskName: /data}", "/data", ExitStatus(2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    runner.OnShell("/bin/df -h", c.df);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "drive_mount_check", c.params));
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAre("/bin/df -h"));
    // Only the case without a diskName sets a component; it also expects an empty disk label, and
    // df is still run.
    const std::string component = c.params == "{component: data}" ? "data" : "";
    EXPECT_EQ(GaugeValue(*check, "drive_mounted", {c.name, "drive_mount_check", component, c.disk}),
              c.mounted);
    // A run that finds no mount logs this message exactly once, and one that finds it logs none.
    // The debug entry checked next is written in both situations.
    EXPECT_EQ(logs.Count("drive_mounted not mounted"), c.mounted ? 0u : 1u);
    const auto debug = logs.Find("drive_mounted");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->level, Level::kDebug);
    EXPECT_EQ(debug->fields.at("Drive name"), c.disk);
    EXPECT_EQ(debug->fields.at("Drv/Disk mounted"), std::to_string(c.mounted));
  }
}

}  // namespace
