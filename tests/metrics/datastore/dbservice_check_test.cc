/*
 * Tests how the database check picks its connection settings and probe from the pillar and the
 * component, and what it reports. The first test scripts the pillar's answer and the probe
 * commands for each case, then compares the commands run, the gauge, the database type and the
 * failure entry. The second covers a failed pillar query, after which no probe may run. Both use a
 * strict runner, so a command built differently from the script shows up.
 */
#include "metrics/datastore/dbservice_check.h"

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
using testing_support::Output;
using testing_support::PillarLine;
using testing_support::ScriptPillar;

// This command and the next make up the replication probe, used for the salt-master component when
// the pillar holds no endpoint. The primary has to be online and the replica online,recovery.
constexpr char kPrimary[] =
    "salt -G instance_tags:postgres_role:master cmd.run 'service postgresql status'";
constexpr char kReplica[] =
    "salt -G instance_tags:postgres_role:slave cmd.run 'service postgresql status'";
constexpr char kEndpoint[] = "db.cluster-ro.example.com";

struct Scripted {
  std::string line;
  helpers::CommandResult result;
};

// A filled pillar means aurora_db and user mtest on that endpoint; an empty one means db_pgsql and
// user balancer on the discovery host. A component that starts with dr-pgres overrides host, user
// and database but not the type: dr-pgres-eu still reports aurora_db, while dr-pgre is one letter
// short and gets the plain settings. An endpoint also takes salt-master away from the replication
// probe.
TEST(DbServiceCheck, ConnectionSettingsAndProbeByCase) {
  struct Case {
    std::string name;
    std::string params;
    std::string pillar;
    std::vector<Scripted> probes;  // the lines run after the pillar query, in order
    double status;
    std::string db_type;
    // On the replication path this is the discovery host, although no pg_isready goes to it.
    std::string failed_host;  // host field of "dbservice_check failed", empty when not logged
  };
  const auto accepting = Output("host:5432 - accepting connections\n");
  // Stands unquoted in the expected commands, as does a configured discoveryhost, while the
  // pillar's endpoint is in single quotes.
  const std::string discovery = metrics::kDefaultDbDiscoveryHost;
  // Both replication commands are expected to run even when the first one fails, as in
  // primary-down and salt-fails, and a single bad answer is enough for 0.
  const std::vector<Case> cases = {
      {"rds",
       "{component: db}",
       kEndpoint,
       {{"pg_isready -h 'db.cluster-ro.example.com' -U mtest -d balancer", accepting}},
       1,
       "aurora_db",
       ""},
      {"self-managed",
       "{component: db}",
       "",
       {{"pg_isready -h " + discovery + " -U balancer -d balancer", accepting}},
       1,
       "db_pgsql",
       ""},
      {"dr",
       "{component: dr-pgres-eu}",
       kEndpoint,
       {{"pg_isready -h " + discovery + " -U zovudade -d postgres", accepting}},
       1,
       "aurora_db",
       ""},
      {"dr-exact",
       "{component: dr-pgres}",
       "",
       {{"pg_isready -h " + discovery + " -U zovudade -d postgres", accepting}},
       1,
       "db_pgsql",
       ""},
      {"dr-too-short",
       "{component: dr-pgre}",
       kEndpoint,
       {{"pg_isready -h 'db.cluster-ro.example.com' -U mtest -d balancer", accepting}},
       1,
       "aurora_db",
       ""},
      {"other-discovery-host",
       "{component: db, discoveryhost: pg.internal}",
       "",
       {{"pg_isready -h pg.internal -U balancer -d balancer", accepting}},
       1,
       "db_pgsql",
       ""},
      {"custom-attribute",
       "{component: db, pillarattrname: 'db:endpoint'}",
       kEndpoint,
       {{"pg_isready -h 'db.cluster-ro.example.com' -U mtest -d balancer", accepting}},
       1,
       "aurora_db",
       ""},
      // The endpoint name is outside input: it stays one word whatever it holds.
      {"hostile-endpoint",
       "{component: db}",
       "db$(reboot) x",
       {{"pg_isready -h 'db$(reboot) x' -U mtest -d balancer", ExitStatus(2)}},
       0,
       "aurora_db",
       "db$(reboot) x"},
      {"rejecting",
       "{component: db}",
       "",
       {{"pg_isready -h " + discovery + " -U balancer -d balancer",
         Output("host:5432 - rejecting connections\n", 1)}},
       0,
       "db_pgsql",
       discovery},
      {"no-response",
       "{component: db}",
       kEndpoint,
       {{"pg_isready -h 'db.cluster-ro.example.com' -U mtest -d balancer",
         ExitStatus(2, "host:5432 - no response\n")}},
       0,
       "aurora_db",
       kEndpoint},
      {"replication-ok",
       "{component: salt-master}",
       "",
       {{kPrimary, Output("pg-1:\n    15/main (port 5432): online\n")},
        {kReplica, Output("pg-2:\n    15/main (port 5432): online,recovery\n")}},
       1,
       "db_pgsql",
       ""},
      {"replica-not-recovering",
       "{component: salt-master}",
       "",
       {{kPrimary, Output("pg-1:\n    15/main (port 5432): online\n")},
        {kReplica, Output("pg-2:\n    15/main (port 5432): online\n")}},
       0,
       "db_pgsql",
       discovery},
      {"primary-down",
       "{component: salt-master}",
       "",
       {{kPrimary, Output("pg-1:\n    15/main (port 5432): down\n")},
        {kReplica, Output("pg-2:\n    15/main (port 5432): online,recovery\n")}},
       0,
       "db_pgsql",
       discovery},
      {"salt-fails",
       "{component: salt-master}",
       "",
       {{kPrimary, ExitStatus(2)},
        {kReplica, Output("pg-2:\n    15/main (port 5432): online,recovery\n")}},
       0,
       "db_pgsql",
       discovery},
      {"salt-no-state",
       "{component: salt-master}",
       "",
       {{kPrimary, Output("pg-1: online\n")},
        {kReplica, Output("Minion did not return. [No response]\n")}},
       0,
       "db_pgsql",
       discovery},
      {"salt-master-with-rds",
       "{component: salt-master}",
       kEndpoint,
       {{"pg_isready -h 'db.cluster-ro.example.com' -U mtest -d balancer", accepting}},
       1,
       "aurora_db",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    const std::string attr = c.name == "custom-attribute" ? "db:endpoint" : "aurora_db";
    ScriptPillar(runner, attr, c.pillar);
    // The pillar query comes first because its answer decides the probe. The list is compared
    // whole, so a missing, extra or reordered command fails the case.
    std::vector<std::string> expected = {PillarLine(attr)};
    for (const Scripted& s : c.probes) {
      runner.OnShell(s.line, s.result);
      expected.push_back(s.line);
    }
    LogCapture logs;
    auto check = metrics::NewDbServiceCheck(MakeTest(c.name, "dbservice_check", c.params));
    check->Init("data", "korrin_exporter");
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAreArray(expected));
    // Parses the parameters once more to get the component for the gauge's label, so the table
    // need not repeat it: {component: dr-pgre} gives dr-pgre.
    const std::string component = MakeTest("", "", c.params).Params["component"].as<std::string>();
    EXPECT_EQ(GaugeValue(*check, "db_status", {c.name, "dbservice_check", component}), c.status);
    const std::string digit = c.status == 1 ? "1" : "0";
    EXPECT_EQ(
        logs.Count("Before setting metric value: db_type=" + c.db_type + " db_status=" + digit),
        1u);
    // The slash is part of one field name.
    EXPECT_EQ(logs.Find("dbservice_check")->fields.at("db_status/rds_status"), digit);
    const auto failed = logs.Find("dbservice_check failed");
    // The failure entry must be there just when a host is expected, so cases that give 1 also
    // prove that it is absent.
    ASSERT_EQ(failed.has_value(), !c.failed_host.empty());
    if (failed) {
      EXPECT_EQ(failed->fields.at("host"), c.failed_host);
    }
  }
}

// "error" is a failed query, unlike an empty answer, which selects the self-managed settings.
TEST(DbServiceCheck, FailedPillarReadLeavesGaugeAlone) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  ScriptPillar(runner, "aurora_db", "error");
  LogCapture logs;
  auto check =
      metrics::NewDbServiceCheck(MakeTest("pillar-error", "dbservice_check", "{component: db}"));
  check->Init("data", "korrin_exporter");
  check->Run({});
  EXPECT_THAT(runner.ShellLines(), ElementsAreArray({PillarLine("aurora_db")}));
  // An empty optional: the check has not set the gauge, since nothing was learned about the
  // database.
  EXPECT_EQ(GaugeValue(*check, "db_status", {"pillar-error", "dbservice_check", "db"}),
            std::nullopt);
  const auto entry = logs.Find(
      "dbservice_check: querying aurorards pillar value failed, This is unusual even when salt "
      "service is not running");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fields.at("aurorards"), "error");
}

}  // namespace
