/*
 * Publishes the state and BGP route counts of the two tunnels of the environment's site-to-site
 * VPN. Run first decides from the Salt pillar whether the host is concerned, then takes the
 * environment tag and region and calls GetVpnDetails, which builds an EC2 client and leaves the
 * reading of the answer to GetVpnDetailsFrom. Route counts exist only as text in the telemetry
 * message, so ExtractFromPattern digs them out with PCRE2. The four gauges are set together or not
 * at all, and Init must have registered them before Run is called.
 */
#include "metrics/cloud/aws_vpn_status.h"

// Has to precede the include: it selects the 8-bit library, so that plain names such as
// pcre2_compile exist and take the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

#include "helpers/host_facts.h"
#include "metrics/cloud/aws_region.h"
#include "metrics/params.h"
#include "platform/aws/config.h"
#include "platform/gotime/time.h"
#include "platform/log/log.h"
#include "platform/text/strconv.h"

namespace metrics {

namespace {

// Shared by all instances of the check, since Init hands these same holders to RegisterGaugeVec
// each time.
helpers::GaugeHolder tunnel1_state = nullptr;
helpers::GaugeHolder tunnel2_state = nullptr;
helpers::GaugeHolder tunnel1_bgp_routes = nullptr;
helpers::GaugeHolder tunnel2_bgp_routes = nullptr;

// A number and two words, separated by single blanks. In "12 BGP ROUTES" group 1 is "12", which is
// the group TunnelRoutes asks for. The name "unit" occurs twice, so the pattern compiles only with
// PCRE2_DUPNAMES.
constexpr char kRoutesPattern[] = R"((?P<quant>\d+) (?P<unit>\w+)+ (?P<unit>\w+)+)";
// The routes pattern nests quantifiers; a bound on backtracking keeps a hostile status
// message from costing more than a few milliseconds (such a message reads as no match).
constexpr uint32_t kMatchLimit = 1000000;

// A tunnel is up when its telemetry entry says exactly "UP"; a missing entry is not up.
int64_t TunnelUp(const helpers::aws::VpnConnection& c, size_t i) {
  // The index test comes first, so an entry is read only if it exists: with a single telemetry
  // entry, i = 1 gives 0.
  return i < c.VgwTelemetry.size() && c.VgwTelemetry[i].Status.value_or("") == "UP" ? 1 : 0;
}

// A missing entry, an absent message and a message of another shape all read as 0 routes.
int64_t TunnelRoutes(const helpers::aws::VpnConnection& c, size_t i) {
  if (i >= c.VgwTelemetry.size()) return 0;
  return ExtractFromPattern(c.VgwTelemetry[i].StatusMessage.value_or(""), kRoutesPattern, 1);
}

}  // namespace

// Compiles the pattern afresh on each call and keeps nothing between calls. Index 0 stands for the
// whole match, 1 for the first group. Once the pattern has compiled there is no early return, so
// the three frees at the end are always reached.
int64_t ExtractFromPattern(const std::string& input, const std::string& pattern, int index) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                 PCRE2_DUPNAMES, &error_code, &error_offset, nullptr);
  if (re == nullptr) return 0;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  // When the limit is hit, pcre2_match returns a negative code, which the rc > 0 test below turns
  // into the result 0.
  pcre2_set_match_limit(mc, kMatchLimit);
  const int rc =
      pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0, 0, md, mc);
  int64_t value = 0;
  // On a match rc is the highest group that was set plus one. The routes pattern has three groups,
  // so rc is 4 and indexes 0 to 3 pass.
  if (rc > 0 && index >= 0 && index < rc) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // The vector holds a start and an end offset per group, so group 1 sits at positions 2 and 3.
    // For "12 BGP ROUTES" these are 0 and 2, and the substring is "12".
    const PCRE2_SIZE start = ov[2 * index];
    const PCRE2_SIZE end = ov[2 * index + 1];
    // A group that took no part in the match has PCRE2_UNSET as its offsets, and the second test
    // keeps the length from wrapping around, as the offsets are unsigned.
    if (start != PCRE2_UNSET && end >= start) {
      value = platform::ParseInt64(input.substr(start, end - start)).value_or(0);
    }
  }
  // The offsets read above lie inside md, so it may be freed only after the value has been taken
  // out.
  pcre2_match_context_free(mc);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return value;
}

platform::Result<helpers::aws::DescribeVpnConnectionsOutput> GetVPNConnectionInfo(
    helpers::aws::EC2DescribeVpnConnectionsAPI& api,
    const helpers::aws::DescribeVpnConnectionsInput& input) {
  return api.DescribeVpnConnections(input);
}

platform::Result<std::optional<tunnelDetails>> GetVpnDetailsFrom(
    helpers::aws::EC2DescribeVpnConnectionsAPI& api, const std::string& region,
    const std::string& env) {
  auto& log = helpers::Logobj();
  // The connection is found by its Name tag: env "prod" asks for "prod-vpn-1".
  const helpers::aws::DescribeVpnConnectionsInput input{{{"tag:Name", {env + "-vpn-1"}}}};
  const auto answer = GetVPNConnectionInfo(api, input);
  if (!answer) {
    log.Error("Error retrieving vpn connections: in " + region + " : " + answer.error());
    return platform::Error{answer.error()};
  }
  const auto& connections = answer->VpnConnections;
  if (connections.empty()) {
    log.Warn("Could not find any vpn connections in " + region + " :");
    return std::optional<tunnelDetails>();
  }
  log.Debug("Found " + std::to_string(connections.size()) + " VPN connection(s) in " + region);
  // If several connections carry the name, only the first one returned is reported; the count in
  // the debug entry above shows when that happens.
  const helpers::aws::VpnConnection& first = connections.front();
  tunnelDetails d;
  d.tunnel1_up = TunnelUp(first, 0);
  d.tunnel2_up = TunnelUp(first, 1);
  // Routes are read only while both tunnels are up. With tunnel 1 up and tunnel 2 down the result
  // is 1, 0 and two route counts of 0, whatever the message of tunnel 1 says.
  if (d.tunnel1_up == 1 && d.tunnel2_up == 1) {
    d.tunnel1_bgp_routes = TunnelRoutes(first, 0);
    d.tunnel2_bgp_routes = TunnelRoutes(first, 1);
  }
  return std::optional<tunnelDetails>(d);
}

platform::Result<std::optional<tunnelDetails>> GetVpnDetails(const std::string& region,
                                                             const std::string& env) {
  platform::Result<helpers::aws::Config> config = LoadAwsConfigOrLog(region);
  // Already logged by the loader. Returning here also guards the next line, which moves the
  // configuration out of the result.
  if (!config) return platform::Error{config.error()};
  helpers::aws::Ec2Client client(std::move(config).value());
  return GetVpnDetailsFrom(client, region, env);
}

AwsVpn::AwsVpn(Test test, paramsAwsVpn params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewAwsVpnStatus(const Test& test) {
  paramsAwsVpn p;
  DecodeParamsOrLog(test.Params, "paramsAwsVpn", {{"component", &p.Component}});
  return std::make_unique<AwsVpn>(test, std::move(p));
}

void AwsVpn::Init(const std::string& subsystem, const std::string& name_space) {
  // Must match the order of the values in Run, which uses one label list for all four gauges.
  const std::vector<std::string> labels = {"metric_name", "metric_type", "component"};
  tunnel1_state_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "tunnel1_state", "aws_vpn_status",
                                tunnel1_state, labels, "VPN Tunnel 1 status");
  tunnel2_state_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "tunnel2_state", "aws_vpn_status",
                                tunnel2_state, labels, "VPN Tunnel 2 status");
  tunnel1_bgp_routes_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "tunnel1_bgp_routes", "aws_vpn_status",
                                tunnel1_bgp_routes, labels, "Number of VPN Tunnel 1 bgp routes");
  tunnel2_bgp_routes_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "tunnel2_bgp_routes", "aws_vpn_status",
                                tunnel2_bgp_routes, labels, "Number of VPN Tunnel 2 bgp routes");
}

void AwsVpn::Run(TickerTime tick) {
  auto& log = helpers::Logobj();
  const std::string& name = test_.Name;
  const std::string& type = test_.Type;
  log.Debug("Running test",
            {{"name", name}, {"type", type}, {"tick", Time::FromSystemClock(tick).String()}});

  const std::string managed_vpn = helpers::QueryPillarValue("aws_managed_vpn");
  const std::string directconnect = helpers::QueryPillarValue("directconnect");
  // Either attribute is enough to go on. "error" passes this test too, so a failed pillar query
  // reaches the error entry below instead of being skipped quietly as a host without a VPN.
  const bool candidate = (!directconnect.empty() && directconnect != "False") ||
                         (!managed_vpn.empty() && managed_vpn != "false");
  if (!candidate) {
    log.Debug("Not an aws-vpn recorder", {{"name", name}, {"type", type}});
    return;
  }
  if (directconnect == "error" || managed_vpn == "error") {
    log.Error(
        "awsVpn: querying directonnect/awsmanagedvpn pillar variable failed, This is unusual "
        "even when salt service is not running",
        {{"name", name}, {"type", type}});
    return;
  }
  // A host that has a Direct Connect connection id is left out, so one with directconnect set is
  // checked here only while this id is empty.
  if (!helpers::QueryPillarValue("directconnect_id").empty()) {
    log.Debug("Not an aws-vpn recorder", {{"name", name}, {"type", type}});
    return;
  }
  const std::string env = helpers::GetEnvironmentTag();
  // The tag is part of the connection's name; without it the query would ask for "-vpn-1".
  if (env.empty()) {
    log.Error("env_prefix file not present on the instance nor given as param",
              {{"name", name}, {"type", type}});
    return;
  }
  const std::string region = RegionFromAvailabilityZone();
  const platform::Result<std::optional<tunnelDetails>> r = GetVpnDetails(region, env);
  if (!r || !*r) {
    // Finding no connection is no failure of the call: the entry then says "<nil>".
    log.Error("Error retrieving vpn tunnel details : " + (r ? "<nil>" : r.error()),
              {{"name", name}, {"type", type}});
    // Unlike the Direct Connect check, which publishes 0 after a failed lookup, this one leaves
    // its gauges as they were.
    return;
  }
  // Refers into r, which stays alive until Run ends.
  const tunnelDetails& d = **r;
  const std::vector<std::string> labels = {name, type, params_.Component};
  tunnel1_state_->Set(labels, static_cast<double>(d.tunnel1_up));
  tunnel2_state_->Set(labels, static_cast<double>(d.tunnel2_up));
  tunnel1_bgp_routes_->Set(labels, static_cast<double>(d.tunnel1_bgp_routes));
  tunnel2_bgp_routes_->Set(labels, static_cast<double>(d.tunnel2_bgp_routes));
  log.Debug("aws_vpn_status", {{"name", name},
                               {"type", type},
                               {"tunnel1_state", d.tunnel1_up},
                               {"tunnel2_state", d.tunnel2_up},
                               {"tunnel1_bgp_routes", d.tunnel1_bgp_routes},
                               {"tunnel2_bgp_routes", d.tunnel2_bgp_routes}});
  // One tunnel down is enough for an entry at error level, and its route counts are then 0.
  if (d.tunnel1_up != 1 || d.tunnel2_up != 1) {
    log.Error("aws_vpn_status", {{"name", name},
                                 {"tunnel1_state", d.tunnel1_up},
                                 {"tunnel2_state", d.tunnel2_up},
                                 {"tunnel1_bgp_routes", d.tunnel1_bgp_routes},
                                 {"tunnel2_bgp_routes", d.tunnel2_bgp_routes}});
  }
}

// Holds null pointers until Init has registered the gauges.
std::map<std::string, helpers::GaugeVec*> AwsVpn::Values() const {
  return {{"tunnel1_state", tunnel1_state_},
          {"tunnel2_state", tunnel2_state_},
          {"tunnel1_bgp_routes", tunnel1_bgp_routes_},
          {"tunnel2_bgp_routes", tunnel2_bgp_routes_}};
}

const CheckDoc& AwsVpnDoc() {
  // Initialised once, on the first call; later calls return the same object.
  static const CheckDoc doc{
      .group = "AWS network links",
      .summary =
          "state and BGP routes of the two tunnels of the environment's AWS site-to-site VPN",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"tunnel1_state", "1 when tunnel 1 is UP, else 0"},
              {"tunnel2_state", "1 when tunnel 2 is UP, else 0"},
              {"tunnel1_bgp_routes", "BGP routes of tunnel 1 while both tunnels are up, else 0"},
              {"tunnel2_bgp_routes", "BGP routes of tunnel 2 while both tunnels are up, else 0"},
          },
      .reads =
          "reads the pillar attributes aws_managed_vpn, directconnect and directconnect_id with "
          "`salt-call`, the availability zone from instance metadata, and calls EC2 "
          "DescribeVpnConnections",
      .notes =
          "Hosts whose pillar does not say they use an AWS-managed VPN skip the check quietly. "
          "Credentials and region: see \"AWS credentials, region and endpoints\".",
  };
  return doc;
}

}  // namespace metrics
