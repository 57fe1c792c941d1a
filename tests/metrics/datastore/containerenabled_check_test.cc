/*
 * Checks that the container check turns one pillar flag into a gauge of 1 or 0 and that a failed
 * query leaves the gauge as it was. Each case scripts the pillar's answer, runs the check once and
 * compares the gauge and the log entries; the second test runs one check object twice to see the
 * value survive.
 */
#include "metrics/datastore/containerenabled_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/pillar_script.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::ElementsAre;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::ScriptPillar;

constexpr char kFailure[] =
    "containerEnabledCheck: querying pillar value failed, This is unusual even when salt service "
    "is not running";

// Only "True" switches containers on; an empty answer is a failed query like "error".
TEST(ContainerEnabledCheck, GaugeFollowsThePillarFlag) {
  struct Case {
    std::string name{};
    std::string params{};
    std::string attr{};   // the attribute that must be read
    std::string value{};  // the pillar's answer
    std::optional<double> gauge{};
  };
  // The last row moves the query to another attribute with pillarattrname; the strict runner has
  // only that attribute scripted, so a query for the default one would have no answer.
  const std::vector<Case> cases = {
      {"c-True", "{component: rec}", "enable_container", "True", 1},
      {"c-False", "{component: rec}", "enable_container", "False", 0},
      {"c-true", "{component: rec}", "enable_container", "true", 0},
      {"c-yes", "{component: rec}", "enable_container", "yes", 0},
      {"c-empty", "{component: rec}", "enable_container", "", std::nullopt},
      {"c-error", "{component: rec}", "enable_container", "error", std::nullopt},
      {"c-attr", "{component: rec, pillarattrname: 'recorder_attributes:enable_container'}",
       "recorder_attributes:enable_container", "True", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptPillar(runner, c.attr, c.value);
    LogCapture logs;
    auto check =
        metrics::NewContainerEnabledCheck(MakeTest(c.name, "containerenabled_check", c.params));
    check->Init("data", "korrin_exporter");
    check->Run({});
    // A case without a gauge value expects none to be set, which is not the same as 0.
    EXPECT_EQ(GaugeValue(*check, "container_enabled", {c.name, "containerenabled_check", "rec"}),
              c.gauge);
    if (!c.gauge) {
      const auto entry = logs.Find(kFailure);
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->level, Level::kError);
      EXPECT_EQ(entry->fields.at("container_enabled"), c.value);
      EXPECT_EQ(entry->fields.at("type"), "containerenabled_check");
      // The closing debug entry belongs to a successful read, so a failed one has to end without
      // it.
      EXPECT_EQ(logs.Count("containerenabled_check"), 0u);
      continue;
    }
    const std::string digit = *c.gauge == 1 ? "1" : "0";
    // Exactly these two debug messages, in this order; for "True" the first reads
    // container_enabled=1.
    EXPECT_THAT(logs.Messages(Level::kDebug),
                ElementsAre("container_enabled=" + digit, "containerenabled_check"));
    EXPECT_EQ(logs.Find("containerenabled_check")->fields.at("container_enabled"), digit);
  }
}

TEST(ContainerEnabledCheck, FailedReadKeepsTheLastGoodValue) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  auto check = metrics::NewContainerEnabledCheck(
      MakeTest("c-keeps", "containerenabled_check", "{component: rec}"));
  check->Init("data", "korrin_exporter");
  ScriptPillar(runner, "enable_container", "True");
  check->Run({});
  // The new answer takes over from "True" for the same attribute, so the second run sees a failed
  // query.
  ScriptPillar(runner, "enable_container", "");
  check->Run({});
  EXPECT_EQ(GaugeValue(*check, "container_enabled", {"c-keeps", "containerenabled_check", "rec"}),
            1);
}

}  // namespace
