/*
 * Publishes one gauge that tells whether the environment's VPC peering connection is in an
 * acceptable state. Run reads the vpc_peering pillar attribute, checks the switch in
 * /etc/environment, and only then queries EC2 through queryVpcPeeringDetails, which builds the
 * client and leaves the answer to queryVpcPeeringDetailsFrom. The gauge has three values: 1 for
 * acceptable, 0 for anything else, and 2 when the pillar gave no usable answer. Init must run
 * first, because Run sets the gauge through the pointer it stores.
 */
#include "metrics/cloud/vpcpeer_status.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "helpers/host_facts.h"
#include "metrics/cloud/aws_region.h"
#include "metrics/params.h"
#include "platform/aws/config.h"
#include "platform/log/log.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

// One holder for the whole process, passed to RegisterGaugeVec by each instance's Init.
helpers::GaugeHolder vpcpeer_up = nullptr;

constexpr std::array<const char*, 3> kAcceptableStates = {"provisioning", "pending-acceptance",
                                                          "active"};

// The comparison is exact and case-sensitive, and an empty state matches nothing.
bool Acceptable(const std::string& state) {
  return std::find(kAcceptableStates.begin(), kAcceptableStates.end(), state) !=
         kAcceptableStates.end();
}

// The value of a line carrying the switch: the text between the first and second "=" of the
// line's second blank-separated word ("export RUN_PEERING_MONITOR=true"). A line without a
// blank is read as a whole, so the plain "RUN_PEERING_MONITOR=true" form counts too.
std::optional<std::string> SwitchValue(const std::string& line) {
  const std::vector<std::string> words = SplitAll(line, " ");
  const std::string& word = words.size() >= 2 ? words[1] : words[0];
  const std::vector<std::string> parts = SplitAll(word, "=");
  // A word without "=", as in "export RUN_PEERING_MONITOR", carries no value, and the caller moves
  // on to the next line.
  if (parts.size() < 2) return std::nullopt;
  return parts[1];
}

}  // namespace

// Lines are tried in order and the first one that says true decides. A line with another value
// does not end the search, so "false" followed by "true" counts as enabled. If the file cannot be
// read, monitoring is off.
bool checkPeerMonitoringEnabled() {
  const helpers::CommandOutcome r = helpers::ExecuteBashCommand("cat /etc/environment");
  if (!r.ok || r.output.empty()) return false;
  for (const std::string& line : SplitAll(r.output, "\n")) {
    if (!Contains(line, "RUN_PEERING_MONITOR")) continue;
    const auto value = SwitchValue(line);
    if (value && platform::AsciiLower(*value) == "true") return true;
  }
  return false;
}

platform::Result<helpers::aws::DescribeVpcPeeringConnectionsOutput> GetVpcPeeringConnectionInfo(
    helpers::aws::EC2DescribeVpcPeeringConnectionsAPI& api,
    const helpers::aws::DescribeVpcPeeringConnectionsInput& input) {
  return api.DescribeVpcPeeringConnections(input);
}

platform::Result<std::optional<vpcPeerInfo>> queryVpcPeeringDetailsFrom(
    helpers::aws::EC2DescribeVpcPeeringConnectionsAPI& api, const std::string& region,
    const std::string& env) {
  auto& log = helpers::Logobj();
  // The Name tag is the bare environment prefix here, without a suffix such as the VPN check adds.
  const auto answer = GetVpcPeeringConnectionInfo(api, {{{"tag:Name", {env}}}});
  if (!answer) {
    log.Error("Error retrieving vpcpeering connections: in " + region + " : " + answer.error());
    return platform::Error{answer.error()};
  }
  const auto& connections = answer->VpcPeeringConnections;
  if (connections.empty()) {
    log.Warn("Could not find any vpcpeering connections in " + region + " :");
    return std::optional<vpcPeerInfo>();
  }
  log.Debug("Found " + std::to_string(connections.size()) + " VPCPeering connection(s) in " +
            region);
  // Only the first match is used, even when the count logged above is higher.
  const helpers::aws::VpcPeeringConnection& first = connections.front();
  vpcPeerInfo info;
  info.conn_id = first.VpcPeeringConnectionId.value_or("");
  // The two VPC descriptions and the status are optional in the answer; where one is missing, its
  // field stays an empty string.
  if (first.AccepterVpcInfo) info.acceptor_vpc = first.AccepterVpcInfo->VpcId.value_or("");
  if (first.RequesterVpcInfo) info.requestor_vpc = first.RequesterVpcInfo->VpcId.value_or("");
  if (first.Status) info.status = first.Status->Code.value_or("");
  return std::optional<vpcPeerInfo>(std::move(info));
}

platform::Result<std::optional<vpcPeerInfo>> queryVpcPeeringDetails(const std::string& region,
                                                                    const std::string& env) {
  platform::Result<helpers::aws::Config> config = LoadAwsConfigOrLog(region);
  // The loader has logged the cause, so the error is only passed on.
  if (!config) return platform::Error{config.error()};
  helpers::aws::Ec2Client client(std::move(config).value());
  return queryVpcPeeringDetailsFrom(client, region, env);
}

VpcpeerStatus::VpcpeerStatus(Test test, paramsVpcpeerStatus params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewVpcpeerStatus(const Test& test) {
  paramsVpcpeerStatus p;
  DecodeParamsOrLog(test.Params, "paramsVpcpeerStatus", {{"component", &p.Component}});
  return std::make_unique<VpcpeerStatus>(test, std::move(p));
}

void VpcpeerStatus::Init(const std::string& subsystem, const std::string& name_space) {
  vpcpeer_up_ = helpers::RegisterGaugeVec(subsystem, name_space, "vpcpeer_up", "vpcpeer_status",
                                          vpcpeer_up, {"metric_name", "metric_type", "component"},
                                          "If Vpcpeer status is in acceptable states");
}

void VpcpeerStatus::Run(TickerTime /*tick*/) {
  auto& log = helpers::Logobj();
  const std::string& name = test_.Name;
  const std::string& type = test_.Type;
  // Built before the pillar is read, because the early exit with value 2 needs the labels as well.
  const std::vector<std::string> labels = {name, type, params_.Component};

  const std::string peering = helpers::QueryPillarValue("vpc_peering");
  // A host that is not peered leaves without setting the gauge.
  if (peering == "False") {
    log.Debug("Not a VPC peered recorder or salt-call failed to skip iteration",
              {{"name", name}, {"type", type}});
    return;
  }
  // An attribute that is missing is treated like a failed query: 2 keeps "unknown" apart from 0.
  if (peering == "error" || peering.empty()) {
    log.Error(
        "vpcPeerStstus: querying vpc_peering pillar value failed(which is unusual even when salt "
        "service is not running) or vpc_peering attribute missing",
        {{"name", name}, {"type", type}});
    vpcpeer_up_->Set(labels, 2);
    return;
  }
  int64_t result = 0;
  // The file is read only when the pillar says exactly "True". With another value, or with
  // monitoring switched off, EC2 is not asked and the 0 set above is published.
  if (peering == "True" && checkPeerMonitoringEnabled()) {
    // The region comes from the pillar here, not from the availability zone as in the other two
    // checks, with us-east-1 as the fallback.
    std::string region = helpers::QueryPillarValue("aws_region");
    if (region.empty()) region = "us-east-1";
    const std::string env = helpers::GetEnvironmentTag();
    if (env.empty()) {
      log.Error("env_prefix file not present on the instance nor given as param",
                {{"name", name}, {"type", type}});
    }
    const platform::Result<std::optional<vpcPeerInfo>> r = queryVpcPeeringDetails(region, env);
    // The order of the tests matters: the result must hold an answer, and the answer a connection,
    // before the status can be read. Failures and empty answers stay at 0 without another entry
    // about the cause, as the lookup functions have logged it.
    if (r && *r && Acceptable((*r)->status)) result = 1;
  }
  vpcpeer_up_->Set(labels, static_cast<double>(result));
  log.Debug("vpcpeer_status", {{"name", name}, {"type", type}, {"vpcpeer_status", result}});
  // Also reached when monitoring is off, so such a host logs an error entry on each run.
  if (result == 0) log.Error("vpcpeer_status", {{"name", name}, {"vpcpeer_status", result}});
}

// The pointer is null before Init.
std::map<std::string, helpers::GaugeVec*> VpcpeerStatus::Values() const {
  return {{"vpcpeer_up", vpcpeer_up_}};
}

const CheckDoc& VpcpeerStatusDoc() {
  // A function-local static: constructed once, and the reference handed out remains valid
  // afterwards.
  static const CheckDoc doc{
      .group = "AWS network links",
      .summary = "whether the environment's VPC peering connection is in an acceptable state",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"vpcpeer_up",
               "1 while the peering is provisioning, pending-acceptance or active; 0 otherwise or "
               "when monitoring is off; 2 when the pillar attribute vpc_peering cannot be read"},
          },
      .reads =
          "reads the pillar attributes vpc_peering and aws_region with `salt-call`, `cat "
          "/etc/environment` (RUN_PEERING_MONITOR), and calls EC2 DescribeVpcPeeringConnections",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
