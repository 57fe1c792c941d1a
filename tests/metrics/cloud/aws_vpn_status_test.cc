/*
 * Runs the managed VPN check end to end with scripted salt attributes, prefix file, zone and HTTP
 * answers, and compares the four gauges, the log and the request it sends. The run is a chain: the
 * salt attributes decide whether the host is a candidate, then the environment prefix names the
 * connection and the zone gives the region, and last comes the EC2 call. The table cases stop at
 * different links of that chain. Further tests call GetVpnDetailsFrom with a fake API and
 * ExtractFromPattern with plain strings, to pin how an answer becomes tunnel states and route
 * counts.
 */
#include "metrics/cloud/aws_vpn_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cloud_fixture.h"

namespace metrics {
namespace {

using helpers::Level;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing_support::AwsFixture;
using testing_support::FakeCommandRunner;
using testing_support::FakeHttpClient;
using testing_support::GaugeValue;
using testing_support::HttpAnswer;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::ScopedAwsEnv;
using testing_support::SignedScope;

constexpr char kPillarFailure[] =
    "awsVpn: querying directonnect/awsmanagedvpn pillar variable failed, This is unusual even "
    "when salt service is not running";
constexpr char kNoPrefix[] = "env_prefix file not present on the instance nor given as param";

using Gauges = std::array<double, 4>;  // tunnel1_state, tunnel2_state, routes 1, routes 2

// Route counts are read when both tunnels are up, so one-down expects 0 for both routes. A tunnel
// that is down sets its gauge to 0 and logs aws_vpn_status, but an AWS failure or an empty answer
// leaves all four gauges unset. The config-failure and no-zone cases fail before a request leaves,
// which asks_aws = false checks.
TEST(AwsVpnStatus, PillarAndAnswerCombinations) {
  struct Case {
    std::string name{};
    std::map<std::string, std::string> pillar{};   // every attribute the run asks for
    // An empty string is different from none: the file is read and gives nothing, which ends the
    // run with kNoPrefix.
    std::optional<std::string> env_prefix{};       // none: the file is not read
    std::optional<helpers::CommandResult> zone{};  // none: the zone is not read
    std::string fixture = "ec2-describe-vpn-connections-both-up.xml";
    long status = 200;  // NOLINT(google-runtime-int)
    bool asks_aws = false;
    // None expects all four gauges to be without a value, as when the run ends before the tunnel
    // details are known.
    std::optional<Gauges> gauges{};
    std::vector<std::string> errors{};
    std::vector<std::string> warnings{};
    bool not_candidate = false;
    std::string aws_profile{};  // names a profile that does not exist when set
  };
  // A managed-VPN host without Direct Connect: the run goes on to the prefix and the zone.
  const std::map<std::string, std::string> vpn_host = {
      {"aws_managed_vpn", "true"}, {"directconnect", ""}, {"directconnect_id", ""}};
  const helpers::CommandResult zone = Output("eu-west-1b\n");
  // The two attributes have different off values. For directconnect they are "" and "False", for
  // aws_managed_vpn "" and "false", and other spellings count as set: vpn-False-counts-as-set goes
  // all the way to AWS. If either is set and neither query failed, directconnect_id is read too,
  // and a non-empty id rules the host out. That includes the text "error", so dx-id-error logs the
  // salt failure and still ends as not a candidate.
  const std::vector<Case> cases = {
      {.name = "dx-False-vpn-empty",
       .pillar = {{"aws_managed_vpn", ""}, {"directconnect", "False"}},
       .not_candidate = true},
      {.name = "dx-empty-vpn-false",
       .pillar = {{"aws_managed_vpn", "false"}, {"directconnect", ""}},
       .not_candidate = true},
      {.name = "dx-host",
       .pillar = {{"aws_managed_vpn", ""},
                  {"directconnect", "True"},
                  {"directconnect_id", "dxcon-1"}},
       .not_candidate = true},
      {.name = "dx-id-error",
       .pillar = {{"aws_managed_vpn", "true"},
                  {"directconnect", ""},
                  {"directconnect_id", "error"}},
       .errors = {"Unable to execute command",
                  "salt-call API failed while querying attribute : directconnect_id"},
       .not_candidate = true},
      {.name = "vpn-False-counts-as-set",
       .pillar = {{"aws_managed_vpn", "False"}, {"directconnect", ""}, {"directconnect_id", ""}},
       .env_prefix = "prod-eu1",
       .zone = zone,
       .asks_aws = true,
       .gauges = Gauges{1, 1, 12, 0}},
      {.name = "dx-false-counts-as-set",
       .pillar = {{"aws_managed_vpn", ""}, {"directconnect", "false"}, {"directconnect_id", ""}},
       .env_prefix = "prod-eu1",
       .zone = zone,
       .asks_aws = true,
       .gauges = Gauges{1, 1, 12, 0}},
      {.name = "vpn-error",
       .pillar = {{"aws_managed_vpn", "error"}, {"directconnect", "False"}},
       .errors = {"Unable to execute command",
                  "salt-call API failed while querying attribute : aws_managed_vpn",
                  kPillarFailure}},
      {.name = "dx-error",
       .pillar = {{"aws_managed_vpn", ""}, {"directconnect", "error"}},
       .errors = {"Unable to execute command",
                  "salt-call API failed while querying attribute : directconnect", kPillarFailure}},
      {.name = "no-prefix", .pillar = vpn_host, .env_prefix = "", .errors = {kNoPrefix}},
      {.name = "one-down",
       .pillar = vpn_host,
       .env_prefix = "prod-eu1",
       .zone = zone,
       .fixture = "ec2-describe-vpn-connections-one-down.xml",
       .asks_aws = true,
       .gauges = Gauges{1, 0, 0, 0},
       .errors = {"aws_vpn_status"}},
      {.name = "first-of-two",
       .pillar = vpn_host,
       .env_prefix = "prod-eu1",
       .zone = zone,
       .fixture = "ec2-describe-vpn-connections-two-matches.xml",
       .asks_aws = true,
       .gauges = Gauges{0, 0, 0, 0},
       .errors = {"aws_vpn_status"}},
      {.name = "none-found",
       .pillar = vpn_host,
       .env_prefix = "prod-eu1",
       .zone = zone,
       .fixture = "ec2-describe-vpn-connections-none.xml",
       .asks_aws = true,
       .errors = {"Error retrieving vpn tunnel details : <nil>"},
       .warnings = {"Could not find any vpn connections in eu-west-1 :"}},
      {.name = "auth-failure",
       .pillar = vpn_host,
       .env_prefix = "prod-eu1",
       .zone = zone,
       .fixture = "ec2-error-auth-failure.xml",
       .status = 401,
       .asks_aws = true,
       .errors = {"Error retrieving vpn connections: in eu-west-1 : operation error EC2: "
                  "DescribeVpnConnections, https response error StatusCode: 401, RequestID: ",
                  "Error retrieving vpn tunnel details : operation error EC2: "
                  "DescribeVpnConnections, https response error StatusCode: 401, RequestID: "}},
      {.name = "config-failure",
       .pillar = vpn_host,
       .env_prefix = "prod-eu1",
       .zone = zone,
       .errors = {"AWS SDK configuration error: in eu-west-1 : failed to get shared config "
                  "profile, missing",
                  "Error retrieving vpn tunnel details : failed to get shared config profile, "
                  "missing"},
       .aws_profile = "missing"},
      {.name = "no-zone",
       .pillar = vpn_host,
       .env_prefix = "prod-eu1",
       .zone = testing_support::ExitStatus(2),
       .errors = {"Unable to execute ec2metadata command",
                  "Error retrieving vpn connections: in  : operation error EC2: "
                  "DescribeVpnConnections, failed to resolve service endpoint, an AWS region is "
                  "required, but was not found",
                  "Error retrieving vpn tunnel details : operation error EC2: "
                  "DescribeVpnConnections, failed to resolve service endpoint, an AWS region is "
                  "required, but was not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env(testing_support::TestAwsKeys());
    // Naming a profile that does not exist makes loading the AWS configuration fail, so the run
    // ends without an HTTP request.
    if (!c.aws_profile.empty()) env.Set("AWS_PROFILE", c.aws_profile);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptPillars(runner, c.pillar);
    // Tests presence, not content: no-prefix scripts an empty output, while cases that stop
    // earlier leave the command unscripted.
    if (c.env_prefix) runner.OnShell(testing_support::kEnvPrefixLine, Output(*c.env_prefix));
    if (c.zone) testing_support::ScriptZone(runner, *c.zone);
    FakeHttpClient http(
        [&](const helpers::HttpRequest&) { return HttpAnswer(c.status, AwsFixture(c.fixture)); });
    LogCapture logs;
    auto check = NewAwsVpnStatus(MakeTest(c.name, "aws_vpn_status", "{component: vpn}"));
    check->Init("cloud", "korrin_exporter");
    check->Run({});

    const std::vector<std::string> labels = {c.name, "aws_vpn_status", "vpn"};
    const char* const keys[] = {"tunnel1_state", "tunnel2_state", "tunnel1_bgp_routes",
                                "tunnel2_bgp_routes"};
    // The keys follow the order of Gauges, so index i names the gauge and also picks its expected
    // value: Gauges{1, 0, 0, 0} means tunnel 1 up, tunnel 2 down and no routes.
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(keys[i]);
      EXPECT_EQ(GaugeValue(*check, keys[i], labels),
                c.gauges ? std::optional<double>((*c.gauges)[i]) : std::nullopt);
    }
    const auto errors = logs.Messages(Level::kError);
    ASSERT_EQ(errors.size(), c.errors.size()) << testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], HasSubstr(c.errors[i]));
    EXPECT_THAT(logs.Messages(Level::kWarning), ElementsAreArray(c.warnings));
    EXPECT_EQ(logs.Count("Not an aws-vpn recorder"), c.not_candidate ? 1u : 0u);
    EXPECT_EQ(http.Requests().size(), c.asks_aws ? 1u : 0u);
    for (const auto& e : logs.Entries()) {
      if (e.message != "aws_vpn_status") continue;
      // The failure entry carries no type field; the debug one does.
      EXPECT_EQ(e.fields.count("type"), e.level == Level::kDebug ? 1u : 0u);
    }
  }
}

// The connection name is the text before the first space plus "-vpn-1". In "prod-eu1 extra\n" the
// space cuts off the rest together with the newline; "prod-eu1\n" has no space, so its newline
// stays and is sent as %0A.
TEST(AwsVpnStatus, RequestNamesTheEnvironmentsConnection) {
  struct Case {
    std::string prefix_file;
    std::string filter_value;
  };
  // The prefix is used exactly as the file gives it, line break included.
  const std::vector<Case> cases = {{"prod-eu1", "prod-eu1-vpn-1"},
                                   {"prod-eu1 extra\n", "prod-eu1-vpn-1"},
                                   {"prod-eu1\n", "prod-eu1%0A-vpn-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix_file);
    ScopedAwsEnv env(testing_support::TestAwsKeys());
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptPillars(runner,
                  {{"aws_managed_vpn", "true"}, {"directconnect", ""}, {"directconnect_id", ""}});
    runner.OnShell(testing_support::kEnvPrefixLine, Output(c.prefix_file));
    testing_support::ScriptZone(runner, Output("us-east-2c\n"));
    FakeHttpClient http([](const helpers::HttpRequest&) {
      return HttpAnswer(200, AwsFixture("ec2-describe-vpn-connections-both-up.xml"));
    });
    LogCapture logs;
    auto check = NewAwsVpnStatus(MakeTest("vpn-request", "aws_vpn_status", ""));
    check->Init("cloud", "korrin_exporter");
    check->Run({});
    const auto requests = http.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Zone us-east-2c loses its letter and becomes the region us-east-2 in the URL, the signing
    // scope and the log line.
    EXPECT_EQ(requests[0].url, "https://ec2.us-east-2.amazonaws.com/");
    // The body is form encoded, so the colon in tag:Name goes out as %3A. The whole text is
    // compared, parameter order included.
    EXPECT_EQ(requests[0].body,
              "Action=DescribeVpnConnections&Version=2016-11-15&Filter.1.Name=tag%3AName&"
              "Filter.1.Value.1=" +
                  c.filter_value);
    EXPECT_EQ(SignedScope(requests[0]), "us-east-2/ec2");
    EXPECT_EQ(logs.Count("Found 1 VPN connection(s) in us-east-2"), 1u);
  }
}

// Answers from a script instead of the network.
class FakeVpnApi final : public helpers::aws::EC2DescribeVpnConnectionsAPI {
 public:
  explicit FakeVpnApi(platform::Result<helpers::aws::DescribeVpnConnectionsOutput> answer)
      : answer_(std::move(answer)) {}
  platform::Result<helpers::aws::DescribeVpnConnectionsOutput> DescribeVpnConnections(
      const helpers::aws::DescribeVpnConnectionsInput& input) override {
    inputs.push_back(input);
    return answer_;
  }
  std::vector<helpers::aws::DescribeVpnConnectionsInput> inputs;

 private:
  platform::Result<helpers::aws::DescribeVpnConnectionsOutput> answer_;
};

TEST(GetVpnDetails, ReadsTheFirstConnectionsTelemetry) {
  using helpers::aws::VgwTelemetryEntry;
  // Sets the status and the message, the two fields these cases vary; the others stay unset.
  const auto entry = [](std::optional<std::string> status, std::optional<std::string> message) {
    return VgwTelemetryEntry{std::nullopt, std::move(status), std::move(message), std::nullopt};
  };
  struct Case {
    std::string name;
    std::vector<VgwTelemetryEntry> telemetry;
    tunnelDetails want;
  };
  // The status has to be exactly "UP", and a missing entry counts as down. Route counts are taken
  // once both tunnels are up: lower-case-up has the messages "12 BGP ROUTES" and "3 BGP ROUTES"
  // yet expects 0 and 0. With both up, each count stands alone, so up-without-message gives 0 for
  // the first and 5 for the second. A message needs two words after the number, so "7 ROUTES"
  // gives 0.
  const std::vector<Case> cases = {
      {"both-up", {entry("UP", "12 BGP ROUTES"), entry("UP", "3 BGP ROUTES")}, {1, 1, 12, 3}},
      {"lower-case-up", {entry("up", "12 BGP ROUTES"), entry("UP", "3 BGP ROUTES")}, {0, 1, 0, 0}},
      {"one-entry", {entry("UP", "12 BGP ROUTES")}, {1, 0, 0, 0}},
      {"no-entries", {}, {0, 0, 0, 0}},
      {"no-status",
       {entry(std::nullopt, "1 BGP ROUTES"), entry("UP", "2 BGP ROUTES")},
       {0, 1, 0, 0}},
      {"up-without-message",
       {entry("UP", std::nullopt), entry("UP", "5 BGP ROUTES")},
       {1, 1, 0, 5}},
      {"message-without-count", {entry("UP", "BGP ROUTES"), entry("UP", "7 ROUTES")}, {1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helpers::aws::VpnConnection conn;
    conn.VgwTelemetry = c.telemetry;
    FakeVpnApi api(helpers::aws::DescribeVpnConnectionsOutput{{conn}});
    LogCapture logs;
    const platform::Result<std::optional<tunnelDetails>> r =
        GetVpnDetailsFrom(api, "eu-west-1", "prod");
    // The result has two layers, failure and absence; both have to be ruled out before the double
    // dereference below.
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    const tunnelDetails& d = **r;
    EXPECT_EQ(d.tunnel1_up, c.want.tunnel1_up);
    EXPECT_EQ(d.tunnel2_up, c.want.tunnel2_up);
    EXPECT_EQ(d.tunnel1_bgp_routes, c.want.tunnel1_bgp_routes);
    EXPECT_EQ(d.tunnel2_bgp_routes, c.want.tunnel2_bgp_routes);
    ASSERT_EQ(api.inputs.size(), 1u);
    ASSERT_EQ(api.inputs[0].Filters.size(), 1u);
    EXPECT_EQ(api.inputs[0].Filters[0].Name, "tag:Name");
    // The name filter is the prefix with "-vpn-1" appended: prod becomes prod-vpn-1.
    EXPECT_THAT(api.inputs[0].Filters[0].Values, ElementsAreArray({"prod-vpn-1"}));
  }
  // Unlike GetVIFDetailsFrom, this function logs the error itself and also returns it, which is
  // why the auth-failure case above expects two error entries.
  FakeVpnApi failing(platform::Error{"boom"});
  LogCapture logs;
  const platform::Result<std::optional<tunnelDetails>> r =
      GetVpnDetailsFrom(failing, "eu-west-1", "prod");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "boom");
  EXPECT_THAT(logs.Messages(Level::kError),
              ElementsAreArray({"Error retrieving vpn connections: in eu-west-1 : boom"}));
  // No connection of that name: no details, and no failure either.
  FakeVpnApi empty(helpers::aws::DescribeVpnConnectionsOutput{});
  const platform::Result<std::optional<tunnelDetails>> none =
      GetVpnDetailsFrom(empty, "eu-west-1", "prod");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
}

// 0 is both a real count and the answer for the failures below, so a caller cannot tell "0 BGP
// ROUTES" from text that does not match.
TEST(ExtractFromPattern, FirstMatchGroupAsInteger) {
  // A number, one space, a word, one space and a word. The group name unit occurs twice, and the
  // function has to accept that.
  const std::string routes = R"((?P<quant>\d+) (?P<unit>\w+)+ (?P<unit>\w+)+)";
  struct Case {
    std::string input;
    std::string pattern;
    int index;
    int64_t want;
  };
  // The search is unanchored and the first match wins: "a12 BGP ROUTES" gives 12, and "1 2 3 4"
  // gives 1 because digits also count as word characters. These give 0: twenty nines, which
  // overflow int64_t; group 0, the whole match, and group 2, a word, neither of them an integer;
  // group 7, which the pattern lacks; "(", which does not compile; and an optional group that took
  // no part, as group 2 for "x=42".
  const std::vector<Case> cases = {
      {"12 BGP ROUTES", routes, 1, 12},
      {"0 BGP ROUTES", routes, 1, 0},
      {"a12 BGP ROUTES", routes, 1, 12},
      {"status: 7 BGP ROUTES and 9 MORE ROUTES", routes, 1, 7},
      {"1 2 3 4", routes, 1, 1},
      {"BGP ROUTES", routes, 1, 0},
      {"12 ROUTES", routes, 1, 0},
      {"12  BGP ROUTES", routes, 1, 0},
      {"99999999999999999999 BGP ROUTES", routes, 1, 0},
      {"12 BGP ROUTES", routes, 0, 0},
      {"12 BGP ROUTES", routes, 2, 0},
      {"12 BGP ROUTES", routes, 7, 0},
      {"12 BGP ROUTES", "(", 1, 0},
      {"x=42;", R"(x=(?P<v>-?\d+)(?P<opt>;)?)", 1, 42},
      {"x=-42", R"(x=(?P<v>-?\d+)(?P<opt>;)?)", 1, -42},
      {"x=42", R"(x=(?P<v>-?\d+)(?P<opt>;)?)", 2, 0},
      // Nested quantifiers over a long word that never completes: bounded, no match.
      {"1 " + std::string(5000, 'a') + "!", routes, 1, 0},
  };
  for (const Case& c : cases) {
    // Cuts the input to 40 characters so that the 5000-letter case does not flood the trace; the
    // index separates cases that share an input.
    SCOPED_TRACE(c.input.substr(0, 40) + " / " + std::to_string(c.index));
    EXPECT_EQ(ExtractFromPattern(c.input, c.pattern, c.index), c.want);
  }
}

}  // namespace
}  // namespace metrics
