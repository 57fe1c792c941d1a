// redis_query against a redis-server started here on a loopback address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_peers/peers.h"
#include "metrics/datastore/redis_query.h"
#include "support/fakes.h"

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;

bool Answers(const std::string& address) {
  return helpers::ProcessRunner().Run({"redis-cli", "-h", address, "ping"}).output == "PONG\n";
}

TEST(RedisPeer, PingAndInfoThroughTheRealRedisCli) {
  peers::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto address = peers::FreeLoopbackAddress(6379);
  if (!address) GTEST_SKIP() << "no loopback address with port 6379 free";
  // With --daemonize no the server stays the process that Server spawned, so Alive() and Stop()
  // act on redis itself.
  peers::Server redis(
      {"redis-server", "--bind", *address, "--port", "6379", "--dir", dir.path().string(), "--save",
       "", "--appendonly", "no", "--daemonize", "no"},
      dir.path() / "redis.log");
  if (!redis.WaitUntil([&] { return Answers(*address); })) {
    GTEST_SKIP() << "redis-server did not come up on " << *address << ":6379";
  }
  // The only key in the store: the info summary below must read keys=1 because of it.
  ASSERT_TRUE(peers::RunQuietly({"redis-cli", "-h", *address, "set", "greeting", "hello"}));

  const auto bin = dir.path() / "bin";
  std::filesystem::create_directory(bin);
  peers::WriteFakeSaltCall(bin, {{"elastic_cache", *address}});
  peers::PathPrefix path(bin);
  peers::RecordingRunner runner;
  LogCapture logs;

  auto ping = metrics::NewRedisQuery(
      MakeTest("peer-ping", "redis_query", "{query: ping, component: cache}"));
  ping->Init("data", "korrin_exporter");
  ping->Run({});
  EXPECT_EQ(GaugeValue(*ping, "redis_ping", {"peer-ping", "redis_query", "ping", "cache"}), 1);
  EXPECT_EQ(GaugeValue(*ping, "salt_pillar_elastic_cache_query_succeeded",
                       {"peer-ping", "redis_query", "cache"}),
            1);
  // The output of which ends in a newline, which substr cuts off: the 19 characters of
  // "/usr/bin/redis-cli\n" become 18.
  const std::string cli = helpers::ProcessRunner().Run({"sh", "-c", "which redis-cli"}).output;
  EXPECT_THAT(runner.ShellLines(),
              Contains("'" + cli.substr(0, cli.size() - 1) + "' -h '" + *address + "' ping"));

  auto info = metrics::NewRedisQuery(
      MakeTest("peer-info", "redis_query", "{query: info, component: cache}"));
  info->Init("data", "korrin_exporter");
  info->Run({});
  EXPECT_EQ(GaugeValue(*info, "redis_ping", {"peer-info", "redis_query", "info", "cache"}), 1);
  std::string summary;
  for (const auto& e : logs.Entries()) {
    // The last entry with this field wins; if there is none, summary stays empty and the
    // expectations below fail.
    if (e.fields.count("redis_info") != 0) summary = e.fields.at("redis_info");
  }
  EXPECT_THAT(summary, HasSubstr(" redis_version="));
  EXPECT_THAT(summary, HasSubstr("keys=1;;;; "));
  EXPECT_THAT(summary, HasSubstr("used_memory_rss_human="));
  EXPECT_THAT(summary, testing::EndsWith("M;;;; "));

  redis.Stop();
  ping->Run({});
  EXPECT_EQ(GaugeValue(*ping, "redis_ping", {"peer-ping", "redis_query", "ping", "cache"}), 0);
}

}  // namespace
