/*
 * Drives disk_partition_check with a scripted command runner, so no real disk is read. For each
 * row of one table the runner is given the result of the usage pipeline for /data, the check is
 * started and run once, and the gauge, the error entries and the info entry are compared with the
 * row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/host/df_output.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "support/fakes.h"

namespace {

using helpers::CommandResult;
using helpers::Level;
using testing::ElementsAreArray;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::NotStarted;
using testing_support::Output;
using testing_support::StartedCheck;
using testing_support::UsageLine;

TEST(DiskPartitionCheck, PublishesTheUsePercentageOfTheNamedDisk) {
  struct Case {
    std::string name{};
    CommandResult pipeline{};
    double usage{};
    std::vector<std::string> errors{};
  };
  // Line breaks are dropped before the number is read, so 45 and 12 become 4512. Exit status 1 and
  // a shell that did not start give 0 without an error, while exit status 2 and unreadable text
  // give 0 and log one.
  const std::vector<Case> cases = {
      {"dpc-one-line", Output("61\n"), 61, {}},
      {"dpc-two-lines-run-together", Output("45\n12\n"), 4512, {}},
      {"dpc-no-line", ExitStatus(1), 0, {}},
      {"dpc-shell-missing", NotStarted(), 0, {}},
      {"dpc-pipeline-broken", ExitStatus(2), 0, {"Unable to execute command"}},
      {"dpc-not-a-number", Output("-\n"), 0, {"Error converting string to float "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell(UsageLine("/data"), c.pipeline);
    LogCapture logs;
    auto check = StartedCheck(
        MakeTest(c.name, "disk_partition_check", "{diskName: /data, component: storage}"));
    check->Run({});
    EXPECT_EQ(
        GaugeValue(*check, "disk_capacity", {c.name, "disk_partition_check", "/data", "storage"}),
        c.usage);
    // The rows hold just the start of each message, but the number and order of the errors must
    // match exactly.
    std::vector<testing::Matcher<std::string>> errors;
    for (const std::string& e : c.errors) errors.push_back(testing::StartsWith(e));
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(errors));
    const auto info = logs.Find("disk_partition_check");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->level, Level::kInfo);
    EXPECT_EQ(info->fields.at("disk_usage"), helpers::LogValue(c.usage).Text());
    EXPECT_EQ(info->fields.at("disk_name"), "/data");
  }
}

}  // namespace
