// dbservice_check against a PostgreSQL cluster created and started here on a loopback address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "e2e_peers/peers.h"
#include "metrics/datastore/dbservice_check.h"
#include "support/fakes.h"

namespace {

using testing::Contains;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;

const std::string kPgBin = "/usr/lib/postgresql/15/bin";

// pg_isready exits 0 only when the server accepts connections, so one that is still starting up
// counts as not ready.
bool Accepting(const std::string& address) {
  return helpers::ProcessRunner().Run({"pg_isready", "-h", address, "-p", "5432"}).exit_status == 0;
}

TEST(PostgresPeer, PgIsReadyAnswersForEndpointAndDiscoveryHost) {
  if (!std::filesystem::exists(kPgBin + "/initdb")) GTEST_SKIP() << "no PostgreSQL 15 server";
  const passwd* pg = ::getpwnam("postgres");
  if (pg == nullptr) GTEST_SKIP() << "no postgres account to run the server as";
  peers::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The server refuses to run as root: the cluster belongs to the postgres account.
  ASSERT_EQ(::chown(dir.path().c_str(), pg->pw_uid, pg->pw_gid), 0);
  // The chown above is what lets the postgres account create this directory.
  const std::string data = (dir.path() / "data").string();
  if (!peers::RunQuietly({"runuser", "-u", "postgres", "--", kPgBin + "/initdb", "-D", data, "-A",
                          "trust", "-U", "postgres"})) {
    GTEST_SKIP() << "initdb as postgres failed";
  }
  const auto address = peers::FreeLoopbackAddress(5432);
  if (!address) GTEST_SKIP() << "no loopback address with port 5432 free";
  // -k puts the Unix socket in the temporary directory instead of the default one. Being declared
  // after dir, the server is stopped before its files are removed.
  peers::Server server({"runuser", "-u", "postgres", "--", kPgBin + "/postgres", "-D", data, "-k",
                        dir.path().string(), "-h", *address, "-p", "5432"},
                       dir.path() / "postgres.log");
  if (!server.WaitUntil([&] { return Accepting(*address); }, 300)) {
    GTEST_SKIP() << "postgres did not come up on " << *address << ":5432";
  }

  const auto bin = dir.path() / "bin";
  std::filesystem::create_directory(bin);
  peers::WriteFakeSaltCall(bin, {{"aurora_db", *address}});
  peers::PathPrefix path(bin);
  peers::RecordingRunner runner;
  LogCapture logs;

  auto rds = metrics::NewDbServiceCheck(MakeTest("peer-rds", "dbservice_check", "{component: db}"));
  rds->Init("data", "korrin_exporter");
  rds->Run({});
  EXPECT_EQ(GaugeValue(*rds, "db_status", {"peer-rds", "dbservice_check", "db"}), 1);
  EXPECT_THAT(runner.ShellLines(),
              Contains("pg_isready -h '" + *address + "' -U mtest -d balancer"));

  auto dr = metrics::NewDbServiceCheck(MakeTest(
      "peer-dr", "dbservice_check", "{component: dr-pgres-1, discoveryhost: '" + *address + "'}"));
  dr->Init("data", "korrin_exporter");
  dr->Run({});
  EXPECT_EQ(GaugeValue(*dr, "db_status", {"peer-dr", "dbservice_check", "dr-pgres-1"}), 1);
  EXPECT_THAT(runner.ShellLines(),
              Contains("pg_isready -h " + *address + " -U zovudade -d postgres"));
  EXPECT_EQ(logs.Count("dbservice_check failed"), 0u);

  server.Stop();
  // Reusing the same check proves that its gauge falls from 1 to 0 and keeps no old value.
  rds->Run({});
  EXPECT_EQ(GaugeValue(*rds, "db_status", {"peer-rds", "dbservice_check", "db"}), 0);
  EXPECT_EQ(logs.Count("dbservice_check failed"), 1u);
}

}  // namespace
