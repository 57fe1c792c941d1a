// rdsenabled_check: rds_enabled is 1 when the pillar names an RDS/Aurora endpoint.
#pragma once

#include <memory>

#include "metrics/check_doc.h"
#include "metrics/datastore/pillar_feature_check.h"

namespace metrics {

using paramsRdsEnabledCheck = PillarFeatureParams;

class RdsEnabledCheck final : public PillarFeatureCheck {
 public:
  RdsEnabledCheck(Test test, paramsRdsEnabledCheck params);
};
std::unique_ptr<Metric> NewRdsEnabledCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& RdsEnabledCheckDoc();

}  // namespace metrics
