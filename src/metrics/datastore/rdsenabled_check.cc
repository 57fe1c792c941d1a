/*
 * Publishes rds_enabled as 1 when a pillar attribute holds text and 0 when it is empty. Only the
 * PillarFeature row is specific to this check; the inherited Run reads the attribute and sets the
 * gauge, and the factory uses the same row to decode the params.
 */
#include "metrics/datastore/rdsenabled_check.h"

namespace metrics {

namespace {

helpers::GaugeHolder rds_enabled = nullptr;

// With empty_is_failure off, an empty value reaches `enabled` and sets the gauge to 0 instead of
// leaving its old value. Other text counts as an endpoint without being examined, so "db.local"
// and "False" both give 1; "error" is caught earlier as a failed read.
const PillarFeature kRdsEnabled = {
    .type_key = "rdsenabled_check",
    .params_record = "paramsRdsEnabledCheck",
    .default_attr = "aurora_db",
    .gauge = "rds_enabled",
    .holder = &rds_enabled,
    .help = "Is RDS service enabled",
    // The attribute holds the endpoint's host name: its absence is the answer "no RDS".
    .empty_is_failure = false,
    .failure_message =
        "rdsEnabledCheck: querying aurorards pillar value failed, This is unusual "
        "even when salt service is not running",
    .failure_field = "aurorards",
    .enabled = [](const std::string& value) { return !value.empty(); },
    .debug_prefix = "rds_enabled=",
};

}  // namespace

RdsEnabledCheck::RdsEnabledCheck(Test test, paramsRdsEnabledCheck params)
    : PillarFeatureCheck(kRdsEnabled, std::move(test), std::move(params)) {}

std::unique_ptr<Metric> NewRdsEnabledCheck(const Test& test) {
  return std::make_unique<RdsEnabledCheck>(test, DecodePillarFeatureParams(kRdsEnabled, test));
}

const CheckDoc& RdsEnabledCheckDoc() {
  static const CheckDoc doc{
      .group = "data stores",
      .summary = "whether the host's pillar names an RDS/Aurora database",
      .params =
          {
              {"pillarattrname", "pillar attribute to read", "\"aurora_db\""},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"rds_enabled",
               "1 when the attribute holds any text but \"error\" (\"False\" included), else 0"},
          },
      .reads = "runs `salt-call --out raw -l quiet pillar.get ATTRIBUTE` through the shell",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
