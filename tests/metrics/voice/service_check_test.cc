/*
 * Checks how the service check decides between pillar and service manager, and how it turns the
 * status text into the service_up gauge. Each row scripts the answers in the order in which the
 * check must ask for them, and the expected call list is built from that same script, with the
 * pillar query in front when a flag is set. Gauges and error messages are compared after a single
 * Run.
 */
#include "metrics/voice/service_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "metrics/pillar_script.h"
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

// Asked for the asterisk service with component tovrel; the pbx row shows that asterisk alone does
// not trigger the query.
constexpr char kFlagAttr[] = "recorder_attributes:enable_container";

struct Scripted {
  std::string line;
  helpers::CommandResult result;
};

TEST(ServiceCheck, AsksTheServiceManagerUnlessAsteriskRunsInAContainer) {
  struct Case {
    std::string name;
    std::string service, component;
    std::optional<std::string> flag;  // unset: the pillar must not be asked
    std::vector<Scripted> script;     // every shell line run after any pillar query, in order
    // An unset up means that no service_up sample may exist, as when the pillar says True or gives
    // no usable answer. pillar_ok is 1 for True or False, 0 for an empty or failed answer, and
    // unset when the pillar was not asked or said something else, such as yes.
    std::optional<double> up, pillar_ok;
    // Complete list of error messages in order. A command that exits with a failure adds "Unable
    // to execute command", while a NotStarted result adds none: fallback-fails has two such
    // entries, opensips-stopped one and fallback none.
    std::vector<std::string> errors;
  };
  // Logged for an empty flag as well as for a failed query, in which case two other errors come
  // before it.
  const std::string kPillarError =
      "service_check: container_enabled must either be True or False but cannot be "
      "nil(Not acceptable pillar file) or error";
  // The second command is asked when the first one fails, not when its text says that the service
  // is down: the redis rows stop after one line. The word running is not enough for a 1, since "is
  // not running but running was asked" must give 0, and so must a text without the word. An odd
  // flag such as yes is treated like False for the service query.
  const std::vector<Case> cases = {
      {"ast-container", "asterisk", "tovrel", "True", {}, std::nullopt, 1, {}},
      {"ast-pillar-error",
       "asterisk",
       "tovrel",
       "error",
       {},
       std::nullopt,
       0,
       {"Unable to execute command",
        "salt-call API failed while querying attribute : " + std::string(kFlagAttr), kPillarError}},
      {"ast-pillar-empty", "asterisk", "tovrel", "", {}, std::nullopt, 0, {kPillarError}},
      {"ast-host",
       "asterisk",
       "tovrel",
       "False",
       {{"/etc/init.d/asterisk status", Output("asterisk is running\n")}},
       1,
       1,
       {}},
      {"ast-odd-flag",
       "asterisk",
       "tovrel",
       "yes",
       {{"/etc/init.d/asterisk status", Output("asterisk is running\n")}},
       1,
       std::nullopt,
       {}},
      {"ast-not-recorder",
       "asterisk",
       "pbx",
       std::nullopt,
       {{"/etc/init.d/asterisk status", Output("asterisk is running\n")}},
       1,
       std::nullopt,
       {}},
      {"opensips-stopped",
       "opensips",
       "lb",
       std::nullopt,
       {{"/etc/init.d/opensips status", Output("opensips is not running\n", 3)},
        {"service opensips status", NotStarted()}},
       0,
       std::nullopt,
       {"Unable to execute command", "service_check failed"}},
      {"redis-not-running",
       "redis",
       "cache",
       std::nullopt,
       {{"/etc/init.d/redis status",
         Output("redis-server is not running but running was asked\n")}},
       0,
       std::nullopt,
       {"service_check failed"}},
      {"neither-word",
       "redis",
       "cache",
       std::nullopt,
       {{"/etc/init.d/redis status", Output("redis-server is stopped\n")}},
       0,
       std::nullopt,
       {"service_check failed"}},
      {"fallback",
       "nginx",
       "web",
       std::nullopt,
       {{"status nginx", NotStarted()}, {"service nginx status", Output(" * nginx is running\n")}},
       1,
       std::nullopt,
       {}},
      {"fallback-fails",
       "cron",
       "host",
       std::nullopt,
       {{"status cron", ExitStatus(127)}, {"service cron status", ExitStatus(3)}},
       0,
       std::nullopt,
       {"Unable to execute command", "Unable to execute command", "service_check failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    // A row without a flag scripts no pillar answer and, below, expects no pillar line either.
    if (c.flag) ScriptPillar(runner, kFlagAttr, *c.flag);
    for (const Scripted& s : c.script) runner.OnShell(s.line, s.result);
    LogCapture logs;
    auto check = metrics::NewServiceCheck(
        MakeTest(c.name, "service_check",
                 "{serviceName: " + c.service + ", component: " + c.component + "}"));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    std::vector<std::string> expected;
    if (c.flag) expected.push_back(PillarLine(kFlagAttr));
    for (const Scripted& s : c.script) expected.push_back(s.line);
    EXPECT_THAT(runner.ShellLines(), ElementsAreArray(expected));
    EXPECT_EQ(GaugeValue(*check, "service_up", {c.name, "service_check", c.service, c.component}),
              c.up);
    // This gauge has no service label, so it takes three label values where service_up takes four.
    EXPECT_EQ(GaugeValue(*check, "salt_pillar_container_enabled_query_succeeded",
                         {c.name, "service_check", c.component}),
              c.pillar_ok);
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(c.errors));
  }
}

// A params field of the wrong kind is logged; the check runs with the fields that decoded.
TEST(ServiceCheck, RunsWithWhatWasDecoded) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  // This first command succeeds, so service nginx status must not follow.
  runner.OnShell("status nginx", Output("nginx is running\n"));
  LogCapture logs;
  auto check = metrics::NewServiceCheck(
      MakeTest("decode-partial", "service_check", "{serviceName: nginx, component: 7}"));
  check->Init("voice", "korrin_exporter");
  check->Run({});
  EXPECT_EQ(runner.ShellLines(), std::vector<std::string>{"status nginx"});
  // The last label is component, left empty because the number was not taken over as text.
  EXPECT_EQ(GaugeValue(*check, "service_up", {"decode-partial", "service_check", "nginx", ""}), 1);
}

}  // namespace
