/*
 * Publishes container_enabled by supplying one PillarFeature row to the shared PillarFeatureCheck,
 * whose Run does the reading, logging and gauge setting. The factory decodes the test's params
 * with the same row that the constructor hands to the base class, so the two cannot disagree on
 * names or defaults.
 */
#include "metrics/datastore/containerenabled_check.h"

namespace metrics {

namespace {

helpers::GaugeHolder container_enabled = nullptr;

// The base class keeps a reference to this row, not a copy, so the row needs static storage. The
// comparison in `enabled` is exact: "True" gives 1, "true" and "False" give 0. An empty value or
// "error" is turned away before `enabled` is called.
const PillarFeature kContainerEnabled = {
    .type_key = "containerenabled_check",
    .params_record = "paramsContainerEnabledCheck",
    .default_attr = "enable_container",
    .gauge = "container_enabled",
    .holder = &container_enabled,
    .help = "Is container enabled",
    // An attribute missing from the pillar says nothing about containers.
    .empty_is_failure = true,
    .failure_message =
        "containerEnabledCheck: querying pillar value failed, This is unusual even "
        "when salt service is not running",
    .failure_field = "container_enabled",
    .enabled = [](const std::string& value) { return value == "True"; },
    .debug_prefix = "container_enabled=",
};

}  // namespace

ContainerEnabledCheck::ContainerEnabledCheck(Test test, paramsContainerEnabledCheck params)
    : PillarFeatureCheck(kContainerEnabled, std::move(test), std::move(params)) {}

std::unique_ptr<Metric> NewContainerEnabledCheck(const Test& test) {
  return std::make_unique<ContainerEnabledCheck>(
      test, DecodePillarFeatureParams(kContainerEnabled, test));
}

const CheckDoc& ContainerEnabledCheckDoc() {
  static const CheckDoc doc{
      .group = "data stores",
      .summary = "whether the host's pillar switches containers on",
      .params =
          {
              {"pillarattrname", "pillar attribute to read", "\"enable_container\""},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"container_enabled", "1 when the attribute is exactly \"True\", else 0"},
          },
      .reads = "runs `salt-call --out raw -l quiet pillar.get ATTRIBUTE` through the shell",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
