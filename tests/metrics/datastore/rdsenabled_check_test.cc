/*
 * Drives the check through scripted pillar answers and reads back the gauge and the log entries it
 * leaves. The strict fake runner is created before the check, the answer is scripted before each
 * Run, and Init comes ahead of the first Run. The table gives every answer a fresh check, while
 * the second test runs one check twice to see what a failed read does to an earlier value.
 */
#include "metrics/datastore/rdsenabled_check.h"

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
    "rdsEnabledCheck: querying aurorards pillar value failed, This is unusual even when salt "
    "service is not running";

// Any endpoint text (even "False") means a database is configured; empty means none; only a
// failed query ("error") leaves the gauge alone.
TEST(RdsEnabledCheck, GaugeFollowsWhetherAnEndpointIsConfigured) {
  struct Case {
    std::string name{};
    std::string params{};
    std::string attr{};   // the attribute that must be read
    std::string value{};  // the pillar's answer
    std::optional<double> gauge{};
  };
  const std::vector<Case> cases = {
      {"r-empty", "{component: rec}", "aurora_db", "", 0},
      {"r-endpoint", "{component: rec}", "aurora_db", "db.cluster-ro.example.com", 1},
      {"r-False", "{component: rec}", "aurora_db", "False", 1},
      {"r-error", "{component: rec}", "aurora_db", "error", std::nullopt},
      {"r-attr", "{component: rec, PillarAttrName: rds_host}", "rds_host", "db.example", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptPillar(runner, c.attr, c.value);
    LogCapture logs;
    // The case name becomes the first gauge label, so a value left by one case cannot satisfy the
    // expectation of another.
    auto check = metrics::NewRdsEnabledCheck(MakeTest(c.name, "rdsenabled_check", c.params));
    check->Init("data", "korrin_exporter");
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "rds_enabled", {c.name, "rdsenabled_check", "rec"}), c.gauge);
    // An empty optional stands for a gauge with no value. Such a run must log one error entry
    // holding the raw answer, and no entry named after the check type, which only a completed read
    // produces.
    if (!c.gauge) {
      const auto entry = logs.Find(kFailure);
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->level, Level::kError);
      EXPECT_EQ(entry->fields.at("aurorards"), c.value);
      EXPECT_EQ(entry->fields.at("type"), "rdsenabled_check");
      EXPECT_EQ(logs.Count("rdsenabled_check"), 0u);
      continue;
    }
    // The digit is the gauge printed without decimals: a value of 1 gives the message
    // rds_enabled=1, which must come before the entry named after the check type.
    const std::string digit = *c.gauge == 1 ? "1" : "0";
    EXPECT_THAT(logs.Messages(Level::kDebug),
                ElementsAre("rds_enabled=" + digit, "rdsenabled_check"));
    EXPECT_EQ(logs.Find("rdsenabled_check")->fields.at("rds_enabled"), digit);
  }
}

TEST(RdsEnabledCheck, FailedReadKeepsTheLastGoodValue) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  auto check =
      metrics::NewRdsEnabledCheck(MakeTest("r-keeps", "rdsenabled_check", "{component: rec}"));
  check->Init("data", "korrin_exporter");
  ScriptPillar(runner, "aurora_db", "db.example");
  check->Run({});
  // Scripted only after the first run has set the gauge to 1; with the error first there would be
  // no earlier value to keep.
  ScriptPillar(runner, "aurora_db", "error");
  check->Run({});
  EXPECT_EQ(GaugeValue(*check, "rds_enabled", {"r-keeps", "rdsenabled_check", "rec"}), 1);
}

}  // namespace
