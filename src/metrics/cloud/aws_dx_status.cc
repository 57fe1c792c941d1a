/*
 * Publishes, for up to two Direct Connect links of the host, whether a BGP peer is up on the
 * link's virtual interface. Init registers one gauge per link; each Run reads the link ids from
 * the Salt pillar, looks up every link that has both ids, and sets its gauge to 1 or 0. The lookup
 * is layered: GetVIFDetails builds a real client, while GetVIFDetailsFrom interprets the answer of
 * whichever API object it is given. Init has to come before Run, since Run calls Set through the
 * pointers that Init fills in.
 */
#include "metrics/cloud/aws_dx_status.h"

#include <utility>

#include "helpers/host_facts.h"
#include "metrics/cloud/aws_region.h"
#include "metrics/params.h"
#include "platform/aws/config.h"
#include "platform/gotime/time.h"
#include "platform/log/log.h"

namespace metrics {

namespace {

// Handed to RegisterGaugeVec by Init. They live at namespace scope, so every instance of the check
// passes the same two holders.
helpers::GaugeHolder dx1_status = nullptr;
helpers::GaugeHolder dx2_status = nullptr;

// One row of the loop in Run: it ties a link's pillar ids to the gauge that reports it, so both
// links go through the same code. The gauge is borrowed from the AwsDirectConnect members, not
// owned.
struct Link {
  int number;
  std::string connection_id;
  std::string vif_id;
  helpers::GaugeVec* gauge;
};

}  // namespace

platform::Result<helpers::aws::DescribeVirtualInterfacesOutput> GetVirtualInterfacesInfo(
    helpers::aws::DescribeVirtualInterfacesAPI& api,
    const helpers::aws::DescribeVirtualInterfacesInput& input) {
  return api.DescribeVirtualInterfaces(input);
}

// The query carries only the two ids; region serves just the text of the warning.
platform::Result<std::optional<int64_t>> GetVIFDetailsFrom(
    helpers::aws::DescribeVirtualInterfacesAPI& api, const std::string& region,
    const std::string& dc_id, const std::string& vif_id) {
  const auto answer = GetVirtualInterfacesInfo(api, {dc_id, vif_id});
  if (!answer) return platform::Error{answer.error()};
  const auto& vifs = answer->VirtualInterfaces;
  // An empty list is a successful answer, so it is returned as "no value" and kept apart from 0,
  // which means interfaces were found but no peer was up.
  if (vifs.empty()) {
    helpers::Logobj().Warn("Could not find any virtual interfaces in " + region);
    return std::optional<int64_t>();
  }
  // The state starts at 0 and can only be raised, so one peer is enough: "down" and "up" give 1 in
  // either order. Interfaces without peers, and peers without a status, leave it at 0.
  int64_t state = 0;
  for (const auto& vif : vifs) {
    for (const auto& peer : vif.BgpPeers) {
      if (peer.BgpStatus.value_or("") == "up") state = 1;
    }
  }
  return std::optional<int64_t>(state);
}

platform::Result<std::optional<int64_t>> GetVIFDetails(const std::string& region,
                                                       const std::string& dc_id,
                                                       const std::string& vif_id) {
  platform::Result<helpers::aws::Config> config = LoadAwsConfigOrLog(region);
  // The loader has already logged this failure; the text is passed on so that Run can log it with
  // the test's name and type.
  if (!config) return platform::Error{config.error()};
  helpers::aws::DirectConnectClient client(std::move(config).value());
  return GetVIFDetailsFrom(client, region, dc_id, vif_id);
}

AwsDirectConnect::AwsDirectConnect(Test test, paramsAwsDirectConnect params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewAwsDirectConnectStatus(const Test& test) {
  paramsAwsDirectConnect p;
  DecodeParamsOrLog(test.Params, "paramsAwsDirectConnect",
                    {{"component", &p.Component}, {"connections", &p.Connections}});
  return std::make_unique<AwsDirectConnect>(test, std::move(p));
}

void AwsDirectConnect::Init(const std::string& subsystem, const std::string& name_space) {
  // Run passes its label values by position, so this order and the list given to Set must change
  // together.
  const std::vector<std::string> labels = {"metric_name", "metric_type",   "component", "dx_type",
                                           "connection",  "connection_id", "vif_id"};
  dx1_status_ = helpers::RegisterGaugeVec(subsystem, name_space, "dx1_status", "aws_dx_status",
                                          dx1_status, labels, "Direct Connect status");
  dx2_status_ = helpers::RegisterGaugeVec(subsystem, name_space, "dx2_status", "aws_dx_status",
                                          dx2_status, labels, "Direct Connect status");
}

void AwsDirectConnect::Run(TickerTime tick) {
  auto& log = helpers::Logobj();
  const std::string& name = test_.Name;
  const std::string& type = test_.Type;
  log.Debug("Running test",
            {{"name", name}, {"type", type}, {"tick", Time::FromSystemClock(tick).String()}});

  const std::string directconnect = helpers::QueryPillarValue("directconnect");
  // A host with the attribute unset or "False" leaves here without touching a gauge. Whatever is
  // neither of these nor "error" counts as enabled.
  if (directconnect == "False" || directconnect.empty()) {
    log.Debug("Not a directconnect recorder", {{"name", name}, {"type", type}});
    return;
  }
  if (directconnect == "error") {
    log.Error(
        "awsDirectConnect: querying directonnect pillar variable failed, This is unusual even "
        "when salt service is not running",
        {{"name", name}, {"type", type}});
    return;
  }
  // The pillar keys are numbered one behind the links: link 1 uses the names without a suffix,
  // link 2 those ending in 1.
  const std::string dc1 = helpers::QueryPillarValue("directconnect_id");
  const std::string vif1 = helpers::QueryPillarValue("virtual_interface_id");
  const std::string dc2 = helpers::QueryPillarValue("directconnect_id1");
  const std::string vif2 = helpers::QueryPillarValue("virtual_interface_id1");
  // All four ids are needed for "Dual-dx". A second link with a connection id but no interface id
  // leaves the host "Single-dx", and the loop skips that link.
  const bool dual = !dc1.empty() && !vif1.empty() && !dc2.empty() && !vif2.empty();
  const std::string dx_type = dual ? "Dual-dx" : "Single-dx";

  for (const Link& link : {Link{1, dc1, vif1, dx1_status_}, Link{2, dc2, vif2, dx2_status_}}) {
    // A skipped link's gauge is not set in this run.
    if (link.connection_id.empty() || link.vif_id.empty()) continue;
    const std::string region = RegionFromAvailabilityZone();
    const platform::Result<std::optional<int64_t>> r =
        GetVIFDetails(region, link.connection_id, link.vif_id);
    // A failed call, an answer without interfaces and an interface with no peer up all publish 0;
    // the log entries tell them apart.
    int64_t state = 0;
    if (!r || !*r) {
      // Finding no interface is no failure of the call: the entry then says "<nil>".
      log.Error("Error retrieving virtual interface details : " + (r ? "<nil>" : r.error()),
                {{"name", name}, {"type", type}});
    } else {
      // The first dereference takes the optional out of the result, the second the number out of
      // the optional; the test above has established that both are present.
      state = **r;
    }
    link.gauge->Set({name, type, params_.Component, dx_type, std::to_string(link.number),
                     link.connection_id, link.vif_id},
                    static_cast<double>(state));
    log.Debug("aws_dx_status", {{"name", name},
                                {"type", type},
                                {"dx_type", dx_type},
                                {"connection", link.number},
                                {"dx_status", state}});
    if (state == 0) {
      log.Error("aws_dx_status", {{"name", name},
                                  {"dx_type", dx_type},
                                  {"connection", link.number},
                                  {"dx_status", state}});
    }
  }
}

// The pointers are null until Init has run.
std::map<std::string, helpers::GaugeVec*> AwsDirectConnect::Values() const {
  return {{"dx1_status", dx1_status_}, {"dx2_status", dx2_status_}};
}

const CheckDoc& AwsDirectConnectDoc() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const CheckDoc doc{
      .group = "AWS network links",
      .summary = "whether the BGP peers of up to two AWS Direct Connect virtual interfaces are up",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
              {"connections", "accepted and decoded; has no effect", "no effect"},
          },
      .gauges =
          {
              {"dx1_status",
               "connection 1: 1 when a BGP peer of its virtual interface is up, else 0"},
              {"dx2_status", "connection 2: the same"},
          },
      .reads =
          "reads the pillar attributes directconnect, directconnect_id, virtual_interface_id, "
          "directconnect_id1 and virtual_interface_id1 with `salt-call`, the availability zone "
          "from instance metadata, and calls Direct Connect DescribeVirtualInterfaces",
      .notes = "Hosts without Direct Connect skip the check quietly.",
  };
  return doc;
}

}  // namespace metrics
