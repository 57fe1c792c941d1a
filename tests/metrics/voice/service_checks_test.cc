/*
 * Covers the service check and the container check with the same fake command runner. Rows give
 * the scripted answers and the expected shell lines separately, so a row can demand a line that it
 * has no answer for, as opensips-stopped does. Each test scripts the fake, builds the check, calls
 * Init and then Run, and compares the shell lines and gauges; the table tests also compare log
 * entries. Where the pillar is asked, its query comes before the other commands.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "metrics/pillar_script.h"
#include "metrics/voice/container_status.h"
#include "metrics/voice/service_check.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::ElementsAreArray;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::NotStarted;
using testing_support::Output;
using testing_support::PillarLine;
using testing_support::ScriptPillar;

// Default attribute for both checks: the service check asks it for asterisk with component tovrel,
// the container check unless the params name another one.
constexpr char kFlagAttr[] = "recorder_attributes:enable_container";

// Pairs a shell line with its answer for the rows of both tables. An entry here does not by itself
// demand that the line is run; the lines field of the row does that.
struct Scripted {
  std::string line;
  helpers::CommandResult result;
};

TEST(ServiceCheck, AsksTheServiceManagerUnlessAsteriskRunsInAContainer) {
  struct Case {
    std::string name;
    // The service picks the command: asterisk, opensips and redis are asked through /etc/init.d,
    // nginx and cron through the status command, and service NAME status is the second try. The
    // component matters for asterisk, where tovrel brings in the pillar and pbx does not.
    std::string service, component;
    std::optional<std::string> flag;  // unset: the pillar must not be asked
    // May be shorter than lines: opensips-stopped leaves its second command without an answer, yet
    // the check must still try it.
    std::vector<Scripted> script;
    std::vector<std::string> lines;  // every shell line run after any pillar query
    // Unset means that the gauge must have no sample, which differs from 0. With the flag True,
    // service_up is unset because the service manager is not asked, while pillar_ok is 1. An empty
    // or failed pillar answer gives 0 for pillar_ok, and yes leaves it unset.
    std::optional<double> up, pillar_ok;
    // Error-level messages in the order logged. A query that ends in service_up 0 finishes with
    // "service_check failed"; the lines before it come from commands that failed, so
    // fallback-fails has two of them and neither-word has none.
    std::vector<std::string> errors;
  };
  // Expected for both an empty and a failed pillar answer, so the two rows share one text.
  const std::string kPillarError =
      "service_check: container_enabled must either be True or False but cannot be "
      "nil(Not acceptable pillar file) or error";
  // Three decisions are covered. The flag True, an empty answer or an error keeps the service
  // manager out of it, while False and yes let the query go on. A failing first command leads to
  // the second, so nginx reaches 1 by way of service nginx status. Last, the text decides:
  // "asterisk is running" gives 1, but "is not running but running was asked" gives 0 although it
  // contains running twice, and "is stopped" gives 0 too.
  const std::vector<Case> cases = {
      {"ast-container", "asterisk", "tovrel", "True", {}, {}, std::nullopt, 1, {}},
      {"ast-pillar-error",
       "asterisk",
       "tovrel",
       "error",
       {},
       {},
       std::nullopt,
       0,
       {"Unable to execute command",
        "salt-call API failed while querying attribute : " + std::string(kFlagAttr), kPillarError}},
      {"ast-pillar-empty", "asterisk", "tovrel", "", {}, {}, std::nullopt, 0, {kPillarError}},
      {"ast-host",
       "asterisk",
       "tovrel",
       "False",
       {{"/etc/init.d/asterisk status", Output("asterisk is running\n")}},
       {"/etc/init.d/asterisk status"},
       1,
       1,
       {}},
      {"ast-odd-flag",
       "asterisk",
       "tovrel",
       "yes",
       {{"/etc/init.d/asterisk status", Output("asterisk is running\n")}},
       {"/etc/init.d/asterisk status"},
       1,
       std::nullopt,
       {}},
      {"ast-not-recorder",
       "asterisk",
       "pbx",
       std::nullopt,
       {{"/etc/init.d/asterisk status", Output("asterisk is running\n")}},
       {"/etc/init.d/asterisk status"},
       1,
       std::nullopt,
       {}},
      {"opensips-stopped",
       "opensips",
       "lb",
       std::nullopt,
       {{"/etc/init.d/opensips status", Output("opensips is not running\n", 3)}},
       {"/etc/init.d/opensips status", "service opensips status"},
       0,
       std::nullopt,
       {"Unable to execute command", "service_check failed"}},
      {"redis-not-running",
       "redis",
       "cache",
       std::nullopt,
       {{"/etc/init.d/redis status",
         Output("redis-server is not running but running was asked\n")}},
       {"/etc/init.d/redis status"},
       0,
       std::nullopt,
       {"service_check failed"}},
      {"neither-word",
       "redis",
       "cache",
       std::nullopt,
       {{"/etc/init.d/redis status", Output("redis-server is stopped\n")}},
       {"/etc/init.d/redis status"},
       0,
       std::nullopt,
       {"service_check failed"}},
      {"fallback",
       "nginx",
       "web",
       std::nullopt,
       {{"status nginx", NotStarted()}, {"service nginx status", Output(" * nginx is running\n")}},
       {"status nginx", "service nginx status"},
       1,
       std::nullopt,
       {}},
      {"fallback-fails",
       "cron",
       "host",
       std::nullopt,
       {{"status cron", ExitStatus(127)}, {"service cron status", ExitStatus(3)}},
       {"status cron", "service cron status"},
       0,
       std::nullopt,
       {"Unable to execute command", "Unable to execute command", "service_check failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    // The flag is dereferenced just when it is set; an empty string is a set flag, so
    // ast-pillar-empty does script an answer.
    if (c.flag) ScriptPillar(runner, kFlagAttr, *c.flag);
    for (const Scripted& s : c.script) runner.OnShell(s.line, s.result);
    LogCapture logs;
    auto check = metrics::NewServiceCheck(
        MakeTest(c.name, "service_check",
                 "{serviceName: " + c.service + ", component: " + c.component + "}"));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    // Built from lines and not from script, so the pillar line is followed by exactly what the row
    // demands.
    std::vector<std::string> expected;
    if (c.flag) expected.push_back(PillarLine(kFlagAttr));
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_THAT(runner.ShellLines(), ElementsAreArray(expected));
    EXPECT_EQ(GaugeValue(*check, "service_up", {c.name, "service_check", c.service, c.component}),
              c.up);
    // Labelled by name, type and component; the service is not part of this gauge.
    EXPECT_EQ(GaugeValue(*check, "salt_pillar_container_enabled_query_succeeded",
                         {c.name, "service_check", c.component}),
              c.pillar_ok);
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(c.errors));
  }
}

constexpr char kWhich[] = "which docker";
constexpr char kInfo[] = "docker info";
// Names container_asterisk_1 whatever containername says, so the rows for rec1 inspect one name
// and list the processes of another.
constexpr char kPs[] = "docker exec -i container_asterisk_1 ps fax";

// The quotes around the format are part of the shell line. Inspect("Restarting", "gone") ends in
// {{.State.Restarting}}" gone.
std::string Inspect(const std::string& field, const std::string& container) {
  return "docker inspect --format=\"{{.State." + field + "}}\" " + container;
}

// Asterisk appears here as a child of the start script, with a tree prefix and a full path before
// its name, and must still be found.
const char kPsWithAsterisk[] =
    "  PID TTY      STAT   TIME COMMAND\n"
    "    1 ?        Ss     0:00 /bin/sh /start.sh\n"
    "   12 ?        Sl     5:01  \\_ /usr/sbin/asterisk -f -vvvg -c\n";
// A successful listing without asterisk: the answer is readable, but astservicerunning must be 0.
const char kPsWithoutAsterisk[] =
    "  PID TTY      STAT   TIME COMMAND\n    1 ?        Ss     0:00 /bin/sh /start.sh\n";

TEST(ContainerStatus, DockerStateAndAsteriskProcessDecide) {
  struct Case {
    std::string name;
    std::string params;
    std::string flag;
    std::vector<Scripted> script;
    std::vector<std::string> lines;  // every shell line after the pillar query
    // Holds the configured containername, so it is empty in default-container even though
    // container_asterisk_1 is the one inspected.
    std::string label;               // container_name label
    std::optional<double> up;
    // Set in the one row where Running is false and Restarting is true; the message must then be
    // logged once, and in the other rows not at all.
    bool restarting_entry;
    // Follows the process list and not the container state: no-process-list has a running
    // container and gauge 1, but 0 here because ps fails.
    std::string astservicerunning;
  };
  const std::string mine = "container_asterisk_1";
  // The commands form a chain in which a failure cuts off the rest. Without docker just which is
  // run, and with the daemon down the run ends after docker info. Running true goes straight to
  // the process list; otherwise Restarting is asked, and ps follows if that is true. When both
  // inspects fail, as for gone, ps is not run. In each of these cut-off rows the gauge is still
  // set, to 0, and the log entry is written.
  const std::vector<Case> cases = {
      {"running",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", "rec1"), Output("true\n")},
        {kPs, Output(kPsWithAsterisk)}},
       {kWhich, kInfo, Inspect("Running", "rec1"), kPs},
       "rec1",
       1,
       false,
       "1"},
      {"restarting-no-asterisk",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", "rec1"), Output("false\n")},
        {Inspect("Restarting", "rec1"), Output("true\n")},
        {kPs, Output(kPsWithoutAsterisk)}},
       {kWhich, kInfo, Inspect("Running", "rec1"), Inspect("Restarting", "rec1"), kPs},
       "rec1",
       0,
       true,
       "0"},
      {"no-process-list",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", "rec1"), Output("true\n")},
        {kPs, ExitStatus(1)}},
       {kWhich, kInfo, Inspect("Running", "rec1"), kPs},
       "rec1",
       1,
       false,
       "0"},
      {"default-container",
       "{component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", mine), Output("true\n")},
        {kPs, Output(kPsWithAsterisk)}},
       {kWhich, kInfo, Inspect("Running", mine), kPs},
       "",
       1,
       false,
       "1"},
      {"no-such-container",
       "{containername: gone, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")},
        {kInfo, Output("Containers: 3\n")},
        {Inspect("Running", "gone"), ExitStatus(1)},
        {Inspect("Restarting", "gone"), ExitStatus(1)}},
       {kWhich, kInfo, Inspect("Running", "gone"), Inspect("Restarting", "gone")},
       "gone",
       0,
       false,
       "0"},
      {"no-docker",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, ExitStatus(1)}},
       {kWhich},
       "rec1",
       0,
       false,
       "0"},
      {"daemon-down",
       "{containername: rec1, component: rec}",
       "True",
       {{kWhich, Output("/usr/bin/docker\n")}, {kInfo, ExitStatus(1)}},
       {kWhich, kInfo},
       "rec1",
       0,
       false,
       "0"},
      {"custom-attribute",
       "{containername: rec1, pillarattrname: 'docker:on', component: rec}",
       "True",
       {{kWhich, ExitStatus(1)}},
       {kWhich},
       "rec1",
       0,
       false,
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    // Ties the attribute to the row's name; it must match the pillarattrname in that row's params.
    const std::string attr = c.name == "custom-attribute" ? "docker:on" : kFlagAttr;
    ScriptPillar(runner, attr, c.flag);
    for (const Scripted& s : c.script) runner.OnShell(s.line, s.result);
    LogCapture logs;
    auto check = metrics::NewContainerStatus(MakeTest(c.name, "container_status", c.params));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    // The attribute chosen above also has to show up in the first shell line, which proves that
    // pillarattrname was used.
    std::vector<std::string> expected = {PillarLine(attr)};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_THAT(runner.ShellLines(), ElementsAreArray(expected));
    EXPECT_EQ(GaugeValue(*check, "cont_status", {c.name, "container_status", c.label, "rec"}),
              c.up);
    EXPECT_EQ(logs.Count("cont_status restarting=true hence value=1"),
              c.restarting_entry ? 1u : 0u);
    // Checked with ASSERT because entry is dereferenced next; a failure leaves the test and skips
    // the rows after it.
    const auto entry = logs.Find("container_status");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->fields.at("astservicerunning"), c.astservicerunning);
    // The logged value must agree with the gauge: up 1 is logged as 1, up 0 as 0.
    EXPECT_EQ(entry->fields.at("cont_status"), c.up == 1 ? "1" : "0");
  }
}

TEST(ContainerStatus, DoesNothingUnlessThePillarSaysTrue) {
  // Just the exact text True turns the check on, so true in lower case belongs to this list.
  for (const std::string flag : {"False", "true", "", "error"}) {
    SCOPED_TRACE(flag);
    FakeCommandRunner runner;
    ScriptPillar(runner, kFlagAttr, flag);
    LogCapture logs;
    // Keeps the name readable for the empty flag, which becomes off-empty instead of off-.
    const std::string name = "off-" + (flag.empty() ? std::string("empty") : flag);
    auto check = metrics::NewContainerStatus(MakeTest(name, "container_status", "{}"));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAreArray({PillarLine(kFlagAttr)}));
    // No sample at all is expected, not a 0: a container that is switched off must not look like
    // one that is down.
    EXPECT_EQ(GaugeValue(*check, "cont_status", {name, "container_status", "", ""}), std::nullopt);
    EXPECT_EQ(logs.Count("container_status"), 0u);
  }
}

// A params field of the wrong kind is logged; the check runs with the fields that decoded.
TEST(ServiceCheck, RunsWithWhatWasDecoded) {
  FakeCommandRunner runner;
  // The answer holds for the first command, so the second one must not be tried.
  runner.OnShell("status nginx", Output("nginx is running\n"));
  LogCapture logs;
  auto check = metrics::NewServiceCheck(
      MakeTest("decode-partial", "service_check", "{serviceName: nginx, component: 7}"));
  check->Init("voice", "korrin_exporter");
  check->Run({});
  EXPECT_EQ(runner.ShellLines(), std::vector<std::string>{"status nginx"});
  // serviceName survives the bad component, whose label stays empty.
  EXPECT_EQ(GaugeValue(*check, "service_up", {"decode-partial", "service_check", "nginx", ""}), 1);
}

}  // namespace
