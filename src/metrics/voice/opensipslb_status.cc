/*
 * Runs the OpenSIPS control tool's load-balancer listing, counts the destinations it shows as
 * enabled and as disabled, and publishes the two counts as gauges. The factory decodes the
 * component label, Init registers the gauges, and Run sets them through the pointers Init stored,
 * so Init has to come before Run. A run starts its counts again from zero and keeps nothing for
 * the next. The gauge holders at file level are shared by all instances, whose series are told
 * apart by their label values.
 */
#include "metrics/voice/opensipslb_status.h"

#include <cstdint>
#include <vector>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder enabledtovrels_count = nullptr;
helpers::GaugeHolder disabledtovrels_count = nullptr;

// Run fills the label values by position, in this same order: test name, test type, component.
const std::vector<std::string> kLabels = {"metric_name", "metric_type", "component"};

// Both start at 0, which is also what gets published when the command gives no usable output.
struct DestinationCounts {
  int64_t enabled{};
  int64_t disabled{};
};

// Counts the "Destination::" lines of the balancer's list by their state field; the resource
// lines under each destination are ignored.
DestinationCounts CountDestinations(const std::string& list) {
  DestinationCounts counts;
  for (const std::string& line : SplitAll(list, "\n")) {
    if (!line.starts_with("Destination::")) continue;
    const std::vector<std::string> fields = SplitAll(line, " ");
    // Index 4 is the highest one read, so five fields are needed: "Destination:: A id=1 group=1
    // enabled=no" gives A as the destination and "enabled=no" as the state.
    if (fields.size() < 5) continue;  // no state to read
    const std::string& destination = fields[1];
    const std::string& state = fields[4];
    helpers::Logobj().Debug("Asterisk[" + destination + "]=" + state);
    // The whole field has to match, so a state such as "enabled=auto" adds to neither count, and
    // the two need not sum to the number of destinations.
    if (state == "enabled=yes") {
      ++counts.enabled;
    } else if (state == "enabled=no") {
      ++counts.disabled;
    }
  }
  return counts;
}

}  // namespace

OpensipslbStatus::OpensipslbStatus(Test test, paramsOpensipslbStatus params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewOpensipslbStatus(const Test& test) {
  paramsOpensipslbStatus p;
  DecodeParamsOrLog(test.Params, "paramsOpensipslbStatus", {{"component", &p.Component}});
  return std::make_unique<OpensipslbStatus>(test, std::move(p));
}

void OpensipslbStatus::Init(const std::string& subsystem, const std::string& name_space) {
  enabledtovrels_count_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "enabledtovrels_count", "opensipslb_status",
                                enabledtovrels_count, kLabels, "Indicates active tovrels count");
  disabledtovrels_count_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "disabledtovrels_count", "opensipslb_status",
                                disabledtovrels_count, kLabels, "Indicates disabed tovrels count");
}

void OpensipslbStatus::Run(TickerTime /*tick*/) {
  DestinationCounts counts;
  const helpers::CommandOutcome r =
      helpers::ExecuteBashCommand("/usr/local/sbin/opensipsctl fifo lb_list");
  if (r.ok && !r.output.empty()) counts = CountDestinations(r.output);
  // The role only tells the reader of the log which balancer spoke.
  const std::string role = helpers::GetOpensipsRole();
  const std::vector<std::string> labels = {test_.Name, test_.Type, params_.Component};
  enabledtovrels_count_->Set(labels, static_cast<double>(counts.enabled));
  disabledtovrels_count_->Set(labels, static_cast<double>(counts.disabled));
  // Both gauges are already set here; the warning comes on top of them in a run that finds at
  // least one disabled destination.
  if (counts.disabled > 0) {
    helpers::Logobj().Warn("opensipslb_status", {{"name", test_.Name},
                                                 {"enabledtovrels_count", counts.enabled},
                                                 {"disabledtovrels_count", counts.disabled},
                                                 {"service_role", role}});
  }
  helpers::Logobj().Debug("opensipslb_status", {{"name", test_.Name},
                                                {"type", test_.Type},
                                                {"enabledtovrels_count", counts.enabled},
                                                {"disabledtovrels_count", counts.disabled},
                                                {"service_role", role}});
}

// The pointers are null until Init has run; the keys repeat the names registered there.
std::map<std::string, helpers::GaugeVec*> OpensipslbStatus::Values() const {
  return {{"enabledtovrels_count", enabledtovrels_count_},
          {"disabledtovrels_count", disabledtovrels_count_}};
}

// Built on the first call and kept for the life of the program, so callers may hold the reference.
const CheckDoc& OpensipslbStatusDoc() {
  static const CheckDoc doc{
      .group = "voice platform",
      .summary = "how many destinations the OpenSIPS load balancer has enabled and disabled",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"enabledtovrels_count", "destinations marked enabled=yes"},
              {"disabledtovrels_count", "destinations marked enabled=no"},
          },
      .reads = "runs `/usr/local/sbin/opensipsctl fifo lb_list` through the shell",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
