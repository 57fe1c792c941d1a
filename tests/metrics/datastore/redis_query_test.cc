/*
 * Checks how INFO text is condensed into one line of items, and how the Redis check picks a host,
 * finds redis-cli, runs the query and turns the answer into two gauges. The check tests script the
 * shell lines in the order the check needs them: the pillar query, then the search for redis-cli,
 * then the query itself. An answer early in that chain can end the run, so the lines that were run
 * are compared as well as the gauges and log messages. The last test runs one check twice to
 * separate what a failed pillar read changes from what it leaves alone.
 */
#include "metrics/datastore/redis_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "metrics/pillar_script.h"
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
using testing_support::PillarLine;
using testing_support::ScriptPillar;

// Calls the summary function directly, without a runner. The expected strings are exact, including
// the leading space and the space after the last item, so a change in spacing or item order fails
// here.
TEST(RedisInfoSummary, ItemsInOrderWithMemoryFiguresLast) {
  struct Case {
    std::string name;
    std::string info;
    std::string summary;
  };
  // Long enough that reading stops at this line: the item before it stays in the summary, nothing
  // after it is added, and the two closing memory figures are still written.
  const std::string long_line(70000, 'x');
  // The closing figures are bytes divided by 1048576. For 12345678 that is 11.773756, shown in
  // exponent form as 1.1773756E+01M for the rss figure and cut down to 11M for used_memory. A
  // figure that is absent or does not parse, such as 12a, counts as 0, though its raw text still
  // appears as an item. In the keyspace case only the key count is taken from the db0 line, so
  // keys=42 appears without expires or avg_ttl.
  const std::vector<Case> cases = {
      {"memory", "used_memory:12345678\r\nused_memory_rss:12345678\r\n",
       " used_memory=12345678;;;; used_memory_rss=12345678;;;; "
       "used_memory_rss_human=1.1773756E+01M;;;; used_memory=11M;;;; "},
      {"three-mib", "used_memory_rss:3145728\r\n",
       " used_memory_rss=3145728;;;; used_memory_rss_human=3E+00M;;;; used_memory=0M;;;; "},
      {"keyspace", "# Keyspace\r\ndb0:keys=42,expires=0,avg_ttl=0\r\n\r\n",
       " keys=42;;;; used_memory_rss_human=0E+00M;;;; used_memory=0M;;;; "},
      {"replication",
       "# Replication\r\nrole:master\r\nconnected_slaves:0\r\n"
       "rdb_changes_since_last_save:0\r\n",
       " role=master;;;; used_memory_rss_human=0E+00M;;;; used_memory=0M;;;; "},
      {"value-cut-at-colon", "executable:/usr/bin/redis-server:x\n",
       " executable=/usr/bin/redis-server;;;; used_memory_rss_human=0E+00M;;;; "
       "used_memory=0M;;;; "},
      // Too short to hold a key count after the "db0:" prefix: no item, and no stop.
      {"short-db0", "xdb0\nrole:replica\n",
       " role=replica;;;; used_memory_rss_human=0E+00M;;;; used_memory=0M;;;; "},
      {"not-a-number", "used_memory:lots\nused_memory_rss:12a\n",
       " used_memory=lots;;;; used_memory_rss=12a;;;; used_memory_rss_human=0E+00M;;;; "
       "used_memory=0M;;;; "},
      {"overlong-line-ends-reading", "role:master\n" + long_line + "\nredis_mode:standalone\n",
       " role=master;;;; used_memory_rss_human=0E+00M;;;; used_memory=0M;;;; "},
      {"last-line-without-newline", "role:master\r",
       " role=master;;;; used_memory_rss_human=0E+00M;;;; used_memory=0M;;;; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(metrics::SummariseRedisInfo(c.info), c.summary);
  }
}

// The path this command prints becomes the quoted first word of the redis-cli line, so the two
// scripted entries of a case must agree.
constexpr char kWhich[] = "which redis-cli";

// One shell line with the result the fake gives for it. The line is also used as an expected
// value, so quotes and spaces must match what the check builds character by character.
struct Scripted {
  std::string line;
  helpers::CommandResult result;
};

// Each case fixes the parameters and the pillar answer, then states which commands follow and what
// both gauges and the logs show. A host from the pillar is expected in single quotes and takes
// precedence over redisurl, which appears in the line as written.
TEST(RedisQuery, AddressQueryAndAnswerDecideTheGauges) {
  struct Case {
    std::string name;
    std::string params;
    std::string pillar;
    std::vector<Scripted> script;  // the lines run after the pillar query, in order
    // An empty ping means the gauge has no value for these labels, which differs from 0. Without
    // any address ping stays unset and pillar_ok is 0; with an address but no query, ping is 0 and
    // pillar_ok is 1.
    std::optional<double> ping, pillar_ok;
    std::vector<std::string> errors;
    std::vector<std::string> debug;
  };
  const auto which = Output("/usr/bin/redis-cli\n");
  const std::string kNoAddress =
      "querying elasticcache failed or not elatic_cache not set when redisurl is not provided";
  // For ping, the gauge is 1 only when the command succeeds and answers PONG: exit status 2 with
  // PONG still gives 0. The query word is compared with its case, so PING gets 0 for the same
  // answer. For info, non-empty output is enough for 1. In the x;reboot case the quotes keep the
  // semicolon inside the host argument instead of letting it end the shell command.
  const std::vector<Case> cases = {
      {"pillar-ping",
       "{query: ping, component: cache}",
       "cache.example.net",
       {{kWhich, which}, {"'/usr/bin/redis-cli' -h 'cache.example.net' ping", Output("PONG\n")}},
       1,
       1,
       {},
       {"redis_query"}},
      {"url-fallback",
       "{query: ping, component: cache, redisurl: redis.local}",
       "",
       {{kWhich, which}, {"'/usr/bin/redis-cli' -h redis.local ping", Output("PONG\n")}},
       1,
       1,
       {},
       {"redis_query"}},
      {"pillar-wins",
       "{query: ping, component: cache, redisurl: redis.local}",
       "cache.example.net",
       {{kWhich, which}, {"'/usr/bin/redis-cli' -h 'cache.example.net' ping", Output("PONG\n")}},
       1,
       1,
       {},
       {"redis_query"}},
      {"hostile-pillar",
       "{query: ping, component: cache}",
       "x;reboot",
       {{kWhich, which}, {"'/usr/bin/redis-cli' -h 'x;reboot' ping", Output("")}},
       0,
       1,
       {"redis_query ping failed"},
       {}},
      // The printed path is command output: it stays one word, spaces and all.
      {"path-with-space",
       "{query: ping, component: cache, redisurl: redis.local}",
       "",
       {{kWhich, Output("/opt/redis tools/redis-cli\n")},
        {"'/opt/redis tools/redis-cli' -h redis.local ping", Output("PONG\n")}},
       1,
       1,
       {},
       {"redis_query"}},
      {"no-address", "{query: ping, component: cache}", "", {}, std::nullopt, 0, {kNoAddress}, {}},
      {"no-query", "{component: cache, redisurl: redis.local}", "", {}, 0, 1, {}, {}},
      {"no-redis-cli",
       "{query: ping, component: cache, redisurl: redis.local}",
       "",
       {{kWhich, ExitStatus(1)}},
       0,
       1,
       {},
       {}},
      {"no-pong",
       "{query: ping, component: cache, redisurl: redis.local}",
       "",
       {{kWhich, which},
        {"'/usr/bin/redis-cli' -h redis.local ping",
         Output("Could not connect to Redis at redis.local:6379: Connection refused\n")}},
       0,
       1,
       {"redis_query ping failed"},
       {}},
      {"cli-fails",
       "{query: ping, component: cache, redisurl: redis.local}",
       "",
       {{kWhich, which}, {"'/usr/bin/redis-cli' -h redis.local ping", ExitStatus(2, "PONG\n")}},
       0,
       1,
       {"Unable to execute command", "redis_query ping failed"},
       {}},
      {"upper-case-ping",
       "{query: PING, component: cache, redisurl: redis.local}",
       "",
       {{kWhich, which}, {"'/usr/bin/redis-cli' -h redis.local PING", Output("PONG\n")}},
       0,
       1,
       {"redis_query ping failed"},
       {}},
      {"info",
       "{query: info, component: cache, redisurl: redis.local}",
       "",
       {{kWhich, which},
        {"'/usr/bin/redis-cli' -h redis.local info",
         Output("# Server\r\nredis_version:7.0.11\r\n")}},
       1,
       1,
       {"redis_query ping failed"},
       {"redis_query"}},
      {"info-empty",
       "{query: info, component: cache, redisurl: redis.local}",
       "",
       {{kWhich, which}, {"'/usr/bin/redis-cli' -h redis.local info", Output("")}},
       0,
       1,
       {"redis_query ping failed"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptPillar(runner, "elastic_cache", c.pillar);
    // The pillar query comes first in every case, even when redisurl is given. An empty script
    // therefore expects this single line and proves that the run stopped before looking for
    // redis-cli.
    std::vector<std::string> expected = {PillarLine("elastic_cache")};
    for (const Scripted& s : c.script) {
      runner.OnShell(s.line, s.result);
      expected.push_back(s.line);
    }
    LogCapture logs;
    auto check = metrics::NewRedisQuery(MakeTest(c.name, "redis_query", c.params));
    check->Init("data", "korrin_exporter");
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAreArray(expected));
    // The parameters are parsed a second time only to obtain the query label. A case without a
    // query looks its ping gauge up under an empty label.
    const metrics::Test t = MakeTest("", "", c.params);
    const std::string query = t.Params["query"] ? t.Params["query"].as<std::string>() : "";
    // The ping gauge has a query label and the pillar gauge does not, so the label lists differ in
    // length. The component can be a literal because every case sets it to cache.
    EXPECT_EQ(GaugeValue(*check, "redis_ping", {c.name, "redis_query", query, "cache"}), c.ping);
    EXPECT_EQ(GaugeValue(*check, "salt_pillar_elastic_cache_query_succeeded",
                         {c.name, "redis_query", "cache"}),
              c.pillar_ok);
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(c.errors));
    EXPECT_THAT(logs.Messages(Level::kDebug), ElementsAreArray(c.debug));
  }
}

// An info query that gets an answer leaves two entries: the error one carries redis_ping 0 and the
// host, the debug one carries redis_ping 1 and the summary. Both are looked up by message, so
// their relative order is not checked.
TEST(RedisQuery, FailureEntryNamesTheHostAndInfoEntryCarriesTheSummary) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  ScriptPillar(runner, "elastic_cache", "cache.example.net");
  runner.OnShell(kWhich, Output("/usr/bin/redis-cli\n"));
  runner.OnShell("'/usr/bin/redis-cli' -h 'cache.example.net' info",
                 Output("# Keyspace\r\ndb0:keys=42,expires=0,avg_ttl=0\r\n"));
  LogCapture logs;
  auto check = metrics::NewRedisQuery(MakeTest("info-fields", "redis_query", "{query: info}"));
  check->Init("data", "korrin_exporter");
  check->Run({});
  const auto failed = logs.Find("redis_query ping failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->fields.at("host"), "cache.example.net");
  EXPECT_EQ(failed->fields.at("redis_ping"), "0");
  const auto info = logs.Find("redis_query");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->fields.at("redis_ping"), "1");
  // The scripted answer has no memory lines, so both closing figures are zero while the key count
  // comes through.
  EXPECT_EQ(info->fields.at("redis_info"),
            " keys=42;;;; used_memory_rss_human=0E+00M;;;; used_memory=0M;;;; ");
}

// The two gauges part ways when the pillar read fails: the ping gauge keeps the 1 from the first
// run, while the pillar gauge drops to 0. The successful run has to come first, or there would be
// no ping value to keep.
TEST(RedisQuery, FailedPillarReadKeepsThePingGauge) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  auto check = metrics::NewRedisQuery(
      MakeTest("pillar-error", "redis_query", "{query: ping, component: cache}"));
  check->Init("data", "korrin_exporter");
  ScriptPillar(runner, "elastic_cache", "cache.example.net");
  runner.OnShell(kWhich, Output("/usr/bin/redis-cli\n"));
  runner.OnShell("'/usr/bin/redis-cli' -h 'cache.example.net' ping", Output("PONG\n"));
  check->Run({});
  ScriptPillar(runner, "elastic_cache", "error");
  // Created after the first run, so the entry found below can only come from the failed one.
  LogCapture logs;
  check->Run({});
  EXPECT_EQ(GaugeValue(*check, "redis_ping", {"pillar-error", "redis_query", "ping", "cache"}), 1);
  EXPECT_EQ(GaugeValue(*check, "salt_pillar_elastic_cache_query_succeeded",
                       {"pillar-error", "redis_query", "cache"}),
            0);
  const auto entry = logs.Find(
      "redis_query: querying elastic_cache pillar value failed, This is unusual even when salt "
      "service is not running");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fields.at("elastic_cache_url"), "error");
}

}  // namespace
