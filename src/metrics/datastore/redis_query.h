// redis_query: redis_ping is 1 when the platform's Redis answers redis-cli ("ping" gets PONG,
// "info" gets any INFO text, summarised in the log); a second gauge says whether an address
// could be found in the pillar or the params.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsRedisQuery {
  std::string Query{};
  std::string Component{};
  std::string RedisUrl{};
};

// One-line summary of an INFO answer: " item;;;; item;;;; ...", memory figures last.
std::string SummariseRedisInfo(const std::string& info);

class RedisQuery final : public Metric {
 public:
  RedisQuery(Test test, paramsRedisQuery params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  struct Target {
    std::string address{};  // as the log names it; empty when none was found (already logged)
    std::string word{};     // as it goes on the command line
  };
  Target Address();
  int Probe(const Target& target);

  helpers::GaugeVec* redis_ping_ = nullptr;
  helpers::GaugeVec* salt_pillar_elastic_cache_query_succeeded_ = nullptr;
  TestIdentity test_;
  paramsRedisQuery params_;
};
std::unique_ptr<Metric> NewRedisQuery(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& RedisQueryDoc();

}  // namespace metrics
