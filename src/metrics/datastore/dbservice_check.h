// dbservice_check: db_status is 1 when the platform's PostgreSQL answers as required:
// pg_isready against the RDS/Aurora endpoint or the self-managed service, or, on the Salt
// master, the primary online and the replica online in recovery.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

// The name under which service discovery publishes the self-managed PostgreSQL service; a test
// may name another with the params key `discoveryhost`.
inline constexpr char kDefaultDbDiscoveryHost[] = "postgres.service.consul";

struct paramsDbServiceCheck {
  std::string PillarAttrName{};
  std::string Component{};
  std::string DiscoveryHost{};
};

class DbServiceCheck final : public Metric {
 public:
  DbServiceCheck(Test test, paramsDbServiceCheck params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* db_status_ = nullptr;
  TestIdentity test_;
  paramsDbServiceCheck params_;
};
std::unique_ptr<Metric> NewDbServiceCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& DbServiceCheckDoc();

}  // namespace metrics
