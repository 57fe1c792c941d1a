// containerenabled_check: container_enabled is 1 when the pillar says containers are enabled.
#pragma once

#include <memory>

#include "metrics/check_doc.h"
#include "metrics/datastore/pillar_feature_check.h"

namespace metrics {

using paramsContainerEnabledCheck = PillarFeatureParams;

class ContainerEnabledCheck final : public PillarFeatureCheck {
 public:
  ContainerEnabledCheck(Test test, paramsContainerEnabledCheck params);
};
std::unique_ptr<Metric> NewContainerEnabledCheck(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& ContainerEnabledCheckDoc();

}  // namespace metrics
