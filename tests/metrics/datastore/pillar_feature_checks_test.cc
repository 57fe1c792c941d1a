/*
 * Runs the container and the RDS check through one table, since both read a single pillar
 * attribute and set a gauge from it but judge the answer differently. Each case builds its check
 * by type, runs it once and compares the one command, the gauge and the log entries. A second test
 * runs one check twice to see that a failed read leaves the gauge alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "metrics/datastore/containerenabled_check.h"
#include "metrics/datastore/rdsenabled_check.h"
#include "metrics/pillar_script.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::PillarLine;
using testing_support::ScriptPillar;

constexpr char kContainerFailure[] =
    "containerEnabledCheck: querying pillar value failed, This is unusual even when salt service "
    "is not running";
constexpr char kRdsFailure[] =
    "rdsEnabledCheck: querying aurorards pillar value failed, This is unusual even when salt "
    "service is not running";

struct Case {
  std::string name;
  std::string type;
  std::string params;
  std::string attr;   // the attribute that must be read
  std::string value;  // the pillar's answer
  // None where the read fails and the gauge stays unset.
  std::optional<double> gauge;
  std::string failure;  // expected failure entry, empty when none
};

// A type other than containerenabled_check gets the RDS check, so a third type would need a branch
// of its own.
std::unique_ptr<metrics::Metric> Make(const Case& c) {
  const metrics::Test test = MakeTest(c.name, c.type, c.params);
  return c.type == "containerenabled_check" ? metrics::NewContainerEnabledCheck(test)
                                            : metrics::NewRdsEnabledCheck(test);
}

TEST(PillarFeatureChecks, GaugeFollowsEachTypesRule) {
  const std::string cont = "containerenabled_check";
  const std::string rds = "rdsenabled_check";
  // For containers only "True" gives 1, and an empty answer is a failure. For RDS an empty answer
  // gives 0 and other text gives 1, even "False"; only "error" fails. The two attr rows spell the
  // parameter key with different case.
  const std::vector<Case> cases = {
      {"c-True", cont, "{component: rec}", "enable_container", "True", 1, ""},
      {"c-False", cont, "{component: rec}", "enable_container", "False", 0, ""},
      {"c-true", cont, "{component: rec}", "enable_container", "true", 0, ""},
      {"c-yes", cont, "{component: rec}", "enable_container", "yes", 0, ""},
      {"c-empty", cont, "{component: rec}", "enable_container", "", std::nullopt,
       kContainerFailure},
      {"c-error", cont, "{component: rec}", "enable_container", "error", std::nullopt,
       kContainerFailure},
      {"c-attr", cont, "{component: rec, pillarattrname: 'recorder_attributes:enable_container'}",
       "recorder_attributes:enable_container", "True", 1, ""},
      {"r-empty", rds, "{component: rec}", "aurora_db", "", 0, ""},
      {"r-endpoint", rds, "{component: rec}", "aurora_db", "db.cluster-ro.example.com", 1, ""},
      {"r-False", rds, "{component: rec}", "aurora_db", "False", 1, ""},
      {"r-error", rds, "{component: rec}", "aurora_db", "error", std::nullopt, kRdsFailure},
      {"r-attr", rds, "{component: rec, PillarAttrName: rds_host}", "rds_host", "db.example", 1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    ScriptPillar(runner, c.attr, c.value);
    LogCapture logs;
    auto check = Make(c);
    check->Init("data", "korrin_exporter");
    check->Run({});
    // The runner is not set to strict here, so this comparison is what holds the check to one
    // command.
    EXPECT_THAT(runner.ShellLines(), ElementsAre(PillarLine(c.attr)));
    const std::string gauge = c.type == cont ? "container_enabled" : "rds_enabled";
    EXPECT_EQ(GaugeValue(*check, gauge, {c.name, c.type, "rec"}), c.gauge);
    if (!c.failure.empty()) {
      const auto entry = logs.Find(c.failure);
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->level, Level::kError);
      // The field has the gauge's name for containers but is aurorards for RDS, and it carries the
      // raw answer.
      EXPECT_EQ(entry->fields.at(c.type == cont ? "container_enabled" : "aurorards"), c.value);
      EXPECT_EQ(entry->fields.at("type"), c.type);
      // The entry named after the type closes a successful run and must be missing here.
      EXPECT_EQ(logs.Count(c.type), 0u);
      continue;
    }
    const std::string digit = *c.gauge == 1 ? "1" : "0";
    // For r-endpoint the messages are rds_enabled=1 and then rdsenabled_check.
    EXPECT_THAT(logs.Messages(Level::kDebug), ElementsAre(gauge + "=" + digit, c.type));
    EXPECT_EQ(logs.Find(c.type)->fields.at(gauge), digit);
  }
}

TEST(PillarFeatureChecks, FailedReadKeepsTheLastGoodValue) {
  FakeCommandRunner runner;
  auto check = metrics::NewContainerEnabledCheck(
      MakeTest("c-keeps", "containerenabled_check", "{component: rec}"));
  check->Init("data", "korrin_exporter");
  ScriptPillar(runner, "enable_container", "True");
  check->Run({});
  // The same check object runs again, now with an answer it has to treat as failed, so the 1 below
  // can only come from the first run.
  ScriptPillar(runner, "enable_container", "");
  check->Run({});
  EXPECT_EQ(GaugeValue(*check, "container_enabled", {"c-keeps", "containerenabled_check", "rec"}),
            1);
}

}  // namespace
