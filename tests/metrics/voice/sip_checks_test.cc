/*
 * Tests two SIP checks through scripted commands: one probes a SIP server with sipsak, the other
 * counts the load balancer's destinations by state. For sipsak the rows fix how the target is
 * built from the configured server, if need be with the host's own address, and how the answer
 * becomes 0 or 1. For the load balancer they fix which list lines count. Both tests also compare
 * the log entry, whose level and fields depend on the outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "metrics/voice/opensipslb_status.h"
#include "metrics/voice/sipsak_check.h"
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

// The status is in the first line; the headers after it must not disturb the reading.
constexpr char kOk[] =
    "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 10.0.0.5:5060\nServer: kamailio\nContent-Length: 0\n";

TEST(SipsakCheck, BuildsTargetAndReadsTheAnswer) {
  struct Case {
    std::string name;
    std::string remoteserver;                        // empty: key absent
    std::optional<helpers::CommandResult> metadata;  // unset: not asked
    // The whole command, including the quotes and, where no target could be built, the trailing
    // space after -s.
    std::string line;
    helpers::CommandResult answer;
    // Expected as server-url in the failure entry, without the quotes that the shell line may
    // carry.
    std::string target;
    double up;
  };
  const std::vector<Case> cases = {
      {"named-host", "sip.example.net", std::nullopt,
       "/usr/bin/sipsak -H localhost -v -s sip:sip.example.net:5060", Output(kOk),
       "sip:sip.example.net:5060", 1},
      {"secondary", "opensips-secondary", Output("10.20.30.40\n"),
       "/usr/bin/sipsak -H localhost -v -s 'sip:10.20.30.142:5060'", Output(kOk),
       "sip:10.20.30.142:5060", 1},
      {"primary", "opensips-primary", Output("10.20.30.40\n"),
       "/usr/bin/sipsak -H localhost -v -s 'sip:10.20.30.141:5060'", Output(kOk),
       "sip:10.20.30.141:5060", 1},
      {"redirect", "sip.example.net", std::nullopt,
       "/usr/bin/sipsak -H localhost -v -s sip:sip.example.net:5060",
       Output("SIP/2.0 302 Moved Temporarily\n"), "sip:sip.example.net:5060", 0},
      {"no-answer", "sip.example.net", std::nullopt,
       "/usr/bin/sipsak -H localhost -v -s sip:sip.example.net:5060", ExitStatus(3),
       "sip:sip.example.net:5060", 0},
      {"metadata-down", "opensips-primary", ExitStatus(2), "/usr/bin/sipsak -H localhost -v -s ",
       ExitStatus(2), "", 0},
      {"address-too-short", "opensips-primary", Output("10.20\n"),
       "/usr/bin/sipsak -H localhost -v -s ", ExitStatus(2), "", 0},
      // Metadata text is outside input: it stays one word whatever it holds.
      {"address-hostile", "opensips-secondary", Output("10.20.3$(reboot).40\n"),
       "/usr/bin/sipsak -H localhost -v -s 'sip:10.20.3$(reboot).142:5060'", Output(""),
       "sip:10.20.3$(reboot).142:5060", 0},
      {"no-server", "", std::nullopt, "/usr/bin/sipsak -H localhost -v -s sip::5060", ExitStatus(2),
       "sip::5060", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    // The address is asked for with an argument list and not a shell line, so it appears in Calls
    // but not in ShellLines.
    if (c.metadata) runner.On({"ec2metadata", "--local-ipv4"}, *c.metadata);
    runner.OnShell(c.line, c.answer);
    LogCapture logs;
    // An empty remoteserver leaves the key out altogether, which leads to the target sip::5060.
    const std::string params = c.remoteserver.empty()
                                   ? "{component: sbc}"
                                   : "{remoteserver: '" + c.remoteserver + "', component: sbc}";
    auto check = metrics::NewSipsakCheck(MakeTest(c.name, "sipsak_check", params));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAre(c.line));
    // One call for sipsak plus one for the address where it is needed; a named host must not cause
    // the address query.
    EXPECT_EQ(runner.Calls().size(), c.metadata ? 2u : 1u);
    // The label keeps the configured name, such as opensips-primary, and not the address worked
    // out from it.
    EXPECT_EQ(GaugeValue(*check, "sipsak_up", {c.name, "sipsak_check", c.remoteserver, "sbc"}),
              c.up);
    const auto failure = logs.Find("sipsak_check status");
    ASSERT_TRUE(failure.has_value());
    if (c.up == 0) {
      EXPECT_EQ(failure->level, Level::kError);
      // The whole map is compared, so an extra field in the error entry would fail the test.
      EXPECT_EQ(failure->fields,
                (std::map<std::string, std::string>{
                    {"name", c.name}, {"server-url", c.target}, {"sipsak_up", "0"}}));
    } else {
      EXPECT_EQ(failure->level, Level::kDebug);  // only the debug entry was written
      EXPECT_EQ(failure->fields.at("sipsak_up"), "1");
    }
  }
}

constexpr char kLbList[] = "/usr/local/sbin/opensipsctl fifo lb_list";
// The answer BACKUP below stands for the first word of the file's last line.
constexpr char kRole[] = "cat /opt/korrin/run/keepalived.status | tail -n 1 | awk '{print ($1)}'";

TEST(OpensipslbStatus, CountsDestinationsByState) {
  struct Case {
    std::string name;
    helpers::CommandResult list;
    double enabled, disabled;
    // Has an entry for probing=on too, although that state is in neither count; a line too short
    // to hold a state has none.
    std::vector<std::string> debug_states;
    // Goes with the disabled count: true where it is 1, false where it is 0, even if no
    // destination was found.
    bool warning;
  };
  // The state is the fifth word of a line that begins with Destination:: in the first column.
  // other-state gives 1 and 0 from two destinations because probing=on is not counted, and the
  // same line indented by two spaces is ignored. A failed command and an empty list look alike:
  // both gauges are 0.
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
    FakeCommandRunner runner;
    runner.OnShell(kLbList, c.list);
    runner.OnShell(kRole, Output("BACKUP\n"));
    LogCapture logs;
    auto check =
        metrics::NewOpensipslbStatus(MakeTest(c.name, "opensipslb_status", "{component: lb}"));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    // The role is asked after the list in every row, so a failed list does not end the run.
    EXPECT_THAT(runner.ShellLines(), ElementsAre(kLbList, kRole));
    const std::vector<std::string> labels = {c.name, "opensipslb_status", "lb"};
    EXPECT_EQ(GaugeValue(*check, "enabledtovrels_count", labels), c.enabled);
    EXPECT_EQ(GaugeValue(*check, "disabledtovrels_count", labels), c.disabled);
    std::vector<std::string> states;
    // Keeps the destination messages and drops other debug output, such as the summary entry.
    for (const auto& m : logs.Messages(Level::kDebug)) {
      if (m.starts_with("Asterisk[")) states.push_back(m);
    }
    EXPECT_THAT(states, ElementsAreArray(c.debug_states));
    // Holds the debug entry in rows without a disabled destination, so its level must be compared
    // and not taken for granted.
    const auto warning = logs.Find("opensipslb_status");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->level == Level::kWarning, c.warning);
    // The cast to int makes 2.0 into 2; std::to_string on the double would give 2.000000.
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
