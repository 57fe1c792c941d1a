/*
 * Scripts the load balancer's destination list and the keepalived role, runs the check once per
 * row, and compares the two count gauges, the debug message for each destination and the summary
 * log entry. The list is read first and the role second, even when the list command fails or
 * prints nothing.
 */
#include "metrics/voice/opensipslb_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;

constexpr char kLbList[] = "/usr/local/sbin/opensipsctl fifo lb_list";
// Yields the first word of the last line of the status file; the rows answer BACKUP, which must
// come back as service_role.
constexpr char kRole[] = "cat /opt/korrin/run/keepalived.status | tail -n 1 | awk '{print ($1)}'";

TEST(OpensipslbStatus, CountsDestinationsByState) {
  struct Case {
    std::string name;
    helpers::CommandResult list;
    double enabled, disabled;
    // Messages in list order, one for each destination whose state could be read, including states
    // that neither gauge counts.
    std::vector<std::string> debug_states;
    // True in the rows with at least one disabled destination; a failed or empty list gives no
    // warning.
    bool warning;
  };
  // A destination line must start in the first column, and in these rows its fifth word is the
  // state. enabled=yes and enabled=no each feed their own gauge, and probing=on feeds neither. In
  // mixed, three destinations give 2 and 1, and the indented Resource lines are passed over.
  const std::vector<Case> cases = {
      {"mixed",
       Output("Destination:: sip:10.1.0.11:5060 id=1 group=1 enabled=yes auto-re=on\n"
              "\tResources::\n"
              "\t\tResource:: pstn max=100 load=3\n"
              "Destination:: sip:10.1.0.12:5060 id=2 group=1 enabled=no auto-re=on\n"
              "Destination:: sip:10.1.0.13:5060 id=3 group=1 enabled=yes auto-re=on\n"),
       2,
       1,
       {"Asterisk[sip:10.1.0.11:5060]=enabled=yes", "Asterisk[sip:10.1.0.12:5060]=enabled=no",
        "Asterisk[sip:10.1.0.13:5060]=enabled=yes"},
       true},
      {"other-state",
       Output("Destination:: sip:10.1.0.11:5060 id=1 group=1 enabled=yes\n"
              "Destination:: sip:10.1.0.14:5060 id=4 group=1 probing=on\n"),
       1,
       0,
       {"Asterisk[sip:10.1.0.11:5060]=enabled=yes", "Asterisk[sip:10.1.0.14:5060]=probing=on"},
       false},
      // Too few fields to hold a state: counted nowhere, and the run goes on.
      {"short-line",
       Output("Destination:: sip:10.1.0.11:5060\n"
              "Destination:: sip:10.1.0.12:5060 id=2 group=1 enabled=no\n"),
       0,
       1,
       {"Asterisk[sip:10.1.0.12:5060]=enabled=no"},
       true},
      {"indented-not-counted",
       Output("  Destination:: sip:10.1.0.11:5060 id=1 group=1 enabled=yes\n"),
       0,
       0,
       {},
       false},
      {"ctl-failed", ExitStatus(3), 0, 0, {}, false},
      {"ctl-silent", Output(""), 0, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell(kLbList, c.list);
    runner.OnShell(kRole, Output("BACKUP\n"));
    LogCapture logs;
    auto check =
        metrics::NewOpensipslbStatus(MakeTest(c.name, "opensipslb_status", "{component: lb}"));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAre(kLbList, kRole));
    const std::vector<std::string> labels = {c.name, "opensipslb_status", "lb"};
    EXPECT_EQ(GaugeValue(*check, "enabledtovrels_count", labels), c.enabled);
    EXPECT_EQ(GaugeValue(*check, "disabledtovrels_count", labels), c.disabled);
    std::vector<std::string> states;
    // Other debug messages, such as the summary, are captured too, so the prefix picks out the
    // destination states.
    for (const auto& m : logs.Messages(Level::kDebug)) {
      if (m.starts_with("Asterisk[")) states.push_back(m);
    }
    EXPECT_THAT(states, ElementsAreArray(c.debug_states));
    // Despite its name this holds the debug entry when nothing is disabled, which is why the level
    // is compared below.
    const auto warning = logs.Find("opensipslb_status");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->level == Level::kWarning, c.warning);
    // The counts go through int because std::to_string on a double would give 2.000000 instead of
    // 2.
    std::map<std::string, std::string> fields = {
        {"name", c.name},
        {"enabledtovrels_count", std::to_string(static_cast<int>(c.enabled))},
        {"disabledtovrels_count", std::to_string(static_cast<int>(c.disabled))},
        {"service_role", "BACKUP"}};
    if (!c.warning) fields["type"] = "opensipslb_status";  // only the debug entry was written
    EXPECT_EQ(warning->fields, fields);
  }
}

}  // namespace
