// The family of checks that publish, as 0 or 1, whether a platform feature is switched on for
// this host according to one Salt pillar attribute. The members differ only in their row of
// PillarFeature; the steps are written once, here.
#pragma once

#include <string>

#include "metrics/metrics.h"

namespace metrics {

struct PillarFeatureParams {
  std::string PillarAttrName{};
  std::string Component{};
};

// One member of the family.
struct PillarFeature {
  const char* type_key{};
  const char* params_record{};  // named in the decoding error message
  const char* default_attr{};   // read when pillarattrname is empty
  const char* gauge{};          // gauge name, Values() key and number field of the debug entry
  helpers::GaugeHolder* holder{};
  const char* help{};
  bool empty_is_failure{};  // an empty value is a failed query, not a 0
  const char* failure_message{};
  const char* failure_field{};  // holds the value read in the failure entry
  bool (*enabled)(const std::string& value){};
  const char* debug_prefix{};  // first debug line: prefix then 0 or 1
};

class PillarFeatureCheck : public Metric {
 public:
  PillarFeatureCheck(const PillarFeature& feature, Test test, PillarFeatureParams params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  const PillarFeature& feature_;
  helpers::GaugeVec* gauge_ = nullptr;
  TestIdentity test_;
  PillarFeatureParams params_;
};

// Decodes the test's params as the member's parameter record.
PillarFeatureParams DecodePillarFeatureParams(const PillarFeature& feature, const Test& test);

}  // namespace metrics
