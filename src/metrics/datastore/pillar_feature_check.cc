/*
 * Holds the steps shared by the on/off pillar checks: decode the params, register the gauge, read
 * one attribute, publish 0 or 1. Names, texts, the failure rule and the test for "on" come from
 * the PillarFeature row that the check was built with. Init must run before Run, which writes
 * through gauge_.
 */
#include "metrics/datastore/pillar_feature_check.h"

#include <vector>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

PillarFeatureParams DecodePillarFeatureParams(const PillarFeature& feature, const Test& test) {
  PillarFeatureParams p;
  DecodeParamsOrLog(test.Params, feature.params_record,
                    {{"pillarattrname", &p.PillarAttrName}, {"component", &p.Component}});
  return p;
}

// The row is kept by reference and must outlive the check; a temporary would leave feature_
// dangling.
PillarFeatureCheck::PillarFeatureCheck(const PillarFeature& feature, Test test,
                                       PillarFeatureParams params)
    : feature_(feature), test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

void PillarFeatureCheck::Init(const std::string& subsystem, const std::string& name_space) {
  gauge_ = helpers::RegisterGaugeVec(subsystem, name_space, feature_.gauge, feature_.type_key,
                                     *feature_.holder, {"metric_name", "metric_type", "component"},
                                     feature_.help);
}

void PillarFeatureCheck::Run(TickerTime /*tick*/) {
  const std::string attr =
      params_.PillarAttrName.empty() ? feature_.default_attr : params_.PillarAttrName;
  const std::string value = helpers::QueryPillarValue(attr);
  // An empty value fails only for rows that set empty_is_failure; for the others it goes on to
  // `enabled`, which must cope with an empty string.
  if (value == "error" || (feature_.empty_is_failure && value.empty())) {
    helpers::Logobj().Error(
        feature_.failure_message,
        {{"name", test_.Name}, {"type", test_.Type}, {feature_.failure_field, value}});
    return;  // the gauge keeps the value of the last good run
  }
  const int enabled = feature_.enabled(value) ? 1 : 0;
  helpers::Logobj().Debug(helpers::Sprint({feature_.debug_prefix, enabled}));
  gauge_->Set({test_.Name, test_.Type, params_.Component}, enabled);
  helpers::Logobj().Debug(feature_.type_key,
                          {{"name", test_.Name}, {"type", test_.Type}, {feature_.gauge, enabled}});
}

std::map<std::string, helpers::GaugeVec*> PillarFeatureCheck::Values() const {
  return {{feature_.gauge, gauge_}};
}

}  // namespace metrics
