/*
 * Tests drive_mount_check, which looks for the configured diskName among the mount points listed
 * by `df -h` and publishes 1 or 0. Each row feeds it a canned listing or a failing df, runs it
 * once, and compares the gauge, the message for an unmounted disk and the debug entry.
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
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::kDf;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::StartedCheck;

TEST(DriveMountCheck, MatchesTheMountPointExactly) {
  struct Case {
    std::string name{};
    std::string params{};
    std::string disk{};
    CommandResult df{};
    int mounted{};
  };
  // Only a whole mount point counts: /dat does not match /data, and the word Mounted from the
  // header line is not taken for a mount. A missing name or a failing df also gives 0.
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
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell("/bin/df -h", c.df);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "drive_mount_check", c.params));
    check->Run({});
    // Just one row sets a component; in the others the label is expected to be empty.
    const std::string component = c.params == "{component: data}" ? "data" : "";
    EXPECT_EQ(GaugeValue(*check, "drive_mounted", {c.name, "drive_mount_check", component, c.disk}),
              c.mounted);
    EXPECT_EQ(logs.Count("drive_mounted not mounted"), c.mounted ? 0u : 1u);
    // The debug entry is expected in both outcomes, with the published 0 or 1 as text.
    const auto debug = logs.Find("drive_mounted");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->level, Level::kDebug);
    EXPECT_EQ(debug->fields.at("Drive name"), c.disk);
    EXPECT_EQ(debug->fields.at("Drv/Disk mounted"), std::to_string(c.mounted));
  }
}

}  // namespace
