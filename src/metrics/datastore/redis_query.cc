/*
 * Checks Redis by running redis-cli through the shell and publishes two gauges: one for whether an
 * address was found, one for whether Redis answered. Run calls Address, which prefers the pillar
 * to the params, and passes the Target on to Probe only when it holds an address. For "info"
 * answers Probe also logs the one-line text built by SummariseRedisInfo. Init must come before
 * Run, since both gauge pointers are null until then.
 */
#include "metrics/datastore/redis_query.h"

#include <cstdint>
#include <vector>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/format.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder redis_ping = nullptr;
helpers::GaugeHolder salt_pillar_elastic_cache_query_succeeded = nullptr;

// `which` ends its answer with a newline. Left in place, it would be quoted as part of the path
// and no such program would be found.
std::string TrimOneNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::string SummariseRedisInfo(const std::string& info) {
  std::string summary = " ";
  int64_t used_memory = 0;
  double resident_memory = 0;
  for (const std::string& line : ScanLines(info)) {
    // "db0:keys=N,expires=...": the key count follows the first 9 characters.
    if (Contains(line, "db0") && line.size() >= 9) {
      // "db0:keys=42,expires=0" gives "42,expires=0" after the cut and "42" after the split, so
      // "keys=42;;;; " is added. The length test above keeps substr from throwing on a shorter
      // line.
      summary += "keys=" + SplitAll(line.substr(9), ",")[0] + ";;;; ";
    }
    const std::vector<std::string> pieces = SplitAll(line, ":");
    if (pieces.size() < 2) continue;  // section headers and blank lines
    const std::string& key = pieces[0];
    const std::string& value = pieces[1];
    // Bytes to whole mebibytes with the fraction dropped: 3145728 gives 3 and 1572864 gives 1. The
    // resident figure below keeps its fraction.
    if (key == "used_memory") used_memory = helpers::GetInt(value) / 1048576;
    if (key == "used_memory_rss") resident_memory = helpers::GetFloat(value) / 1024 / 1024;
    // The match is on any part of the key, so "rdb_changes_since_last_save" and "connected_slaves"
    // are left out along with "db0" and "slave0". The memory keys do pass, so their raw byte
    // values appear here as well as in the converted figures at the end.
    if (!Contains(key, "db") && !Contains(key, "slave")) summary += key + "=" + value + ";;;; ";
  }
  summary +=
      "used_memory_rss_human=" + helpers::FormatFloat32E(static_cast<float>(resident_memory)) +
      "M;;;; ";
  summary += "used_memory=" + std::to_string(used_memory) + "M;;;; ";
  return summary;
}

RedisQuery::RedisQuery(Test test, paramsRedisQuery params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewRedisQuery(const Test& test) {
  paramsRedisQuery p;
  DecodeParamsOrLog(test.Params, "paramsRedisQuery",
                    {{"query", &p.Query}, {"component", &p.Component}, {"redisurl", &p.RedisUrl}});
  return std::make_unique<RedisQuery>(test, std::move(p));
}

void RedisQuery::Init(const std::string& subsystem, const std::string& name_space) {
  redis_ping_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "redis_ping", "redis_query", redis_ping,
      {"metric_name", "metric_type", "query", "component"}, "Is redis reachable");
  salt_pillar_elastic_cache_query_succeeded_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "salt_pillar_elastic_cache_query_succeeded", "redis_query",
      salt_pillar_elastic_cache_query_succeeded, {"metric_name", "metric_type", "component"},
      "whether salt-call query of elastic_cache attribute succeeded");
}

// The pillar comes first, and `redisurl` is used only when the pillar was read and is empty. A
// failed read returns an empty Target even if `redisurl` is set.
RedisQuery::Target RedisQuery::Address() {
  const std::string pillar = helpers::QueryPillarValue("elastic_cache");
  if (pillar == "error") {
    helpers::Logobj().Error(
        "redis_query: querying elastic_cache pillar value failed, This is unusual even when "
        "salt service is not running",
        {{"name", test_.Name}, {"type", test_.Type}, {"elastic_cache_url", pillar}});
    return {};
  }
  // The pillar's address comes from outside: it may only ever be one shell word. The params'
  // address is the operator's own and goes on the line as written.
  if (!pillar.empty()) return {pillar, helpers::ShellQuote(pillar)};
  // With neither source set, the Target returned below is empty too, and Run takes that as no
  // address.
  if (params_.RedisUrl.empty()) {
    helpers::Logobj().Error(
        "querying elasticcache failed or not elatic_cache not set when redisurl is not provided");
  }
  return {params_.RedisUrl, params_.RedisUrl};
}

// Expects a target with an address, which Run ensures. Only "ping" and "info" can give 1; another
// query is run, but its result is 0.
int RedisQuery::Probe(const Target& target) {
  if (params_.Query.empty()) return 0;
  // The path is looked up on each probe, so redis-cli may be installed or moved while the program
  // runs. If it is not found, the result is 0.
  const helpers::CommandOutcome which = helpers::ExecuteBashCommand("which redis-cli");
  if (!which.ok || which.output.empty()) return 0;
  // The path is what `which` printed: like any command output it stays one shell word.
  const helpers::CommandOutcome r =
      helpers::ExecuteBashCommand(helpers::ShellQuote(TrimOneNewline(which.output)) + " -h " +
                                  target.word + " " + params_.Query);
  int result = r.ok && params_.Query == "ping" && Contains(r.output, "PONG") ? 1 : 0;
  if (result == 1) {
    helpers::Logobj().Debug("redis_query",
                            {{"name", test_.Name}, {"type", test_.Type}, {"redis_ping", 1}});
  } else {
    helpers::Logobj().Error("redis_query ping failed",
                            {{"name", test_.Name}, {"host", target.address}, {"redis_ping", 0}});
  }
  // For "info" the result above is still 0; here any output counts as an answer and turns it into
  // 1.
  if (params_.Query == "info" && !r.output.empty()) {
    helpers::Logobj().Debug("redis_query", {{"name", test_.Name},
                                            {"type", test_.Type},
                                            {"redis_ping", 1},
                                            {"redis_info", SummariseRedisInfo(r.output)}});
    result = 1;
  }
  return result;
}

void RedisQuery::Run(TickerTime /*tick*/) {
  // These match the three labels of the address gauge. redis_ping has a fourth, the query, placed
  // before the component.
  const std::vector<std::string> pillar_labels = {test_.Name, test_.Type, params_.Component};
  const Target target = Address();
  if (target.address.empty()) {
    salt_pillar_elastic_cache_query_succeeded_->Set(pillar_labels, 0);
    return;  // redis_ping keeps its last value
  }
  // Set before the probe and independent of it: an address that was found counts as 1 even when
  // Redis there does not answer.
  salt_pillar_elastic_cache_query_succeeded_->Set(pillar_labels, 1);
  redis_ping_->Set({test_.Name, test_.Type, params_.Query, params_.Component}, Probe(target));
}

std::map<std::string, helpers::GaugeVec*> RedisQuery::Values() const {
  return {
      {"redis_ping", redis_ping_},
      {"salt_pillar_elastic_cache_query_succeeded", salt_pillar_elastic_cache_query_succeeded_}};
}

const CheckDoc& RedisQueryDoc() {
  static const CheckDoc doc{
      .group = "data stores",
      .summary = "whether the platform's Redis answers",
      .params =
          {
              {"query", "redis-cli command: \"ping\" (1 on PONG) or \"info\" (1 on any answer)",
               "0 without running anything"},
              {"component", "value of the `component` label", "empty label value"},
              {"redisurl", "Redis host used when the pillar attribute `elastic_cache` is empty",
               "no host: salt_pillar_elastic_cache_query_succeeded 0"},
          },
      .gauges =
          {
              {"redis_ping", "1 when Redis answered, else 0"},
              {"salt_pillar_elastic_cache_query_succeeded",
               "1 when an address was found (pillar or `redisurl`), else 0"},
          },
      .reads =
          "runs `salt-call ... pillar.get elastic_cache`, `which redis-cli` and `redis-cli -h HOST "
          "QUERY` through the shell",
      .notes =
          "Needs `salt-call`: without it the pillar read fails, `redisurl` is not used and both "
          "gauges stay 0.",
  };
  return doc;
}

}  // namespace metrics
