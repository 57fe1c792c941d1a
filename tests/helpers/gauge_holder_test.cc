/*
 * Registers gauges through holder variables and checks both the log lines and the text that
 * Registry::Default() exposes. The registry is shared by the whole process, so the fixture resets
 * it around each test; without that the exact comparisons would also see gauges from earlier
 * tests. LogCapture has to exist before the registration whose messages a test counts.
 */
#include "helpers/gauge_holder.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace helpers {
namespace {

using testing_support::LogCapture;

// Holders live in the fixture so that resetting them after each test touches live variables.
class GaugeHolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetGaugeHoldersForTest(); }
  void TearDown() override { ResetGaugeHoldersForTest(); }
  GaugeHolder holder = nullptr;
  GaugeHolder first = nullptr;
  GaugeHolder second = nullptr;
};

TEST_F(GaugeHolderTest, OneBackendPerGaugeNameManyMetrics) {
  LogCapture logs;
  const std::vector<std::string> labels = {"metric_name", "metric_type", "component",
                                           "process_name"};
  GaugeVec* a = RegisterGaugeVec("rec", "korrin_exporter", "process_up", "process_check", holder,
                                 labels, "Is process running");
  // Same holder and same gauge, so the second call hands back the first vector: it logs another
  // metric but no second backend.
  GaugeVec* b = RegisterGaugeVec("rec", "korrin_exporter", "process_up", "process_check", holder,
                                 labels, "Is process running");
  EXPECT_EQ(a, b);
  EXPECT_EQ(logs.Count("Initialising backend"), 1u);
  EXPECT_EQ(logs.Count("Initialising metric"), 2u);
  const auto backend = logs.Find("Initialising backend");
  EXPECT_EQ(backend->fields,
            (std::map<std::string, std::string>{
                {"metric", "process_up"}, {"subsystem", "rec"}, {"type", "process_check"}}));
  // Set in the order web-b, web-a, while the expected text has web-a first: the output follows
  // label values, not insertion.
  a->Set({"web-b", "process_check", "web", "nginx"}, 1);
  b->Set({"web-a", "process_check", "web", "nginx"}, 0);
  EXPECT_EQ(Registry::Default().Expose(),
            "# HELP korrin_exporter_process_up Is process running\n"
            "# TYPE korrin_exporter_process_up gauge\n"
            "korrin_exporter_process_up{component=\"web\",metric_name=\"web-a\",metric_type="
            "\"process_check\","
            "process_name=\"nginx\",subsystem=\"rec\"} 0\n"
            "korrin_exporter_process_up{component=\"web\",metric_name=\"web-b\",metric_type="
            "\"process_check\","
            "process_name=\"nginx\",subsystem=\"rec\"} 1\n");
}

TEST_F(GaugeHolderTest, EmptyNamespaceGivesBareNames) {
  LogCapture logs;
  // The subsystem label is still written when its value is empty; only the name prefix goes.
  RegisterGaugeVec("", "", "process_up", "process_check", holder, {"metric_name"}, "h")
      ->Set({"x"}, 1);
  EXPECT_EQ(Registry::Default().Expose(),
            "# HELP process_up h\n# TYPE process_up "
            "gauge\nprocess_up{metric_name=\"x\",subsystem=\"\"} 1\n");
}

TEST_F(GaugeHolderTest, RefusedRegistrationIsFatal) {
  struct Case {
    std::string name_space;
    std::string metric;
  };
  // A metric name may not start with a digit or contain a hyphen, which rules out the first two.
  // The third is a valid name that gets registered twice.
  for (const Case& c :
       {Case{"1bad", "process_up"}, Case{"bad-ns", "process_up"}, Case{"ok", "dup"}}) {
    SCOPED_TRACE(c.name_space);
    ResetGaugeHoldersForTest();
    LogCapture logs;
    RegisterGaugeVec("s", c.name_space, c.metric, "t", first, {"l"}, "h");
    // A second holder is needed here, since registering again through the first would reuse its
    // gauge instead of colliding.
    if (c.metric == "dup") RegisterGaugeVec("s", c.name_space, c.metric, "t2", second, {"l"}, "h");
    EXPECT_EQ(logs.Messages(Level::kFatal), std::vector<std::string>{"Unable to register metric"});
  }
}

}  // namespace
}  // namespace helpers
