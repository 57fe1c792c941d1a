/*
 * Runs the VPC peering check against a faked shell and HTTP client and looks at its gauge, log
 * entries and AWS request. The first test drives the whole path: the pillar decides whether the
 * environment file is read, the switch in that file whether EC2 is asked, and the state in the
 * answer sets the gauge. The other two take single steps, the switch parser and the query, the
 * latter through a fake API object. The check is not handed the runner or the HTTP client, so both
 * have to be set up before it runs.
 */
#include "metrics/cloud/vpcpeer_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

constexpr char kActive[] = "ec2-describe-vpc-peering-connections-active.xml";
// The switch sits on the second line, so a reader that stopped after the first would find it off.
constexpr char kMonitorOn[] = "PATH=/usr/bin\nexport RUN_PEERING_MONITOR=true\n";
constexpr char kPillarMissing[] =
    "vpcPeerStstus: querying vpc_peering pillar value failed(which is unusual even when salt "
    "service is not running) or vpc_peering attribute missing";

// Builds an answer with one connection that carries an id and a status but no VPCs or tags, so the
// code alone decides the outcome.
std::string PeeringAnswer(const std::string& code) {
  return "<DescribeVpcPeeringConnectionsResponse><vpcPeeringConnectionSet><item>"
         "<vpcPeeringConnectionId>pcx-1</vpcPeeringConnectionId><status><code>" +
         code +
         "</code></status></item></vpcPeeringConnectionSet>"
         "</DescribeVpcPeeringConnectionsResponse>";
}

// An active, pending-acceptance or provisioning connection gives 1; a deleted one, one without a
// status, an empty list or a refused call gives 0. Of the pillar values, "True" goes on to the
// environment file, "False" ends the run with neither gauge nor error, an empty or "error" answer
// gives 2, and other text such as "true" gives 0 with an error.
TEST(VpcpeerStatus, PillarSwitchAndStates) {
  struct Case {
    std::string name{};
    std::string peering{};
    // What `cat /etc/environment` answers; none: the file is not read.
    std::optional<helpers::CommandResult> environment_file{};
    std::string region{};
    std::string answer = AwsFixture(kActive);
    long status = 200;  // NOLINT(google-runtime-int)
    // None means the gauge was not set at all, which differs from 0.
    std::optional<double> gauge{};
    // The run reads aws_region and the environment prefix, then calls EC2.
    bool asks_aws = false;
    // Each entry has to occur within the logged error at the same position, and the number of
    // errors has to agree; warnings are compared as whole messages.
    std::vector<std::string> errors{};
    std::vector<std::string> warnings{};
  };
  const helpers::CommandResult monitor_on = Output(kMonitorOn);
  const std::vector<Case> cases = {
      {.name = "active",
       .peering = "True",
       .environment_file = monitor_on,
       .gauge = 1,
       .asks_aws = true},
      {.name = "pending",
       .peering = "True",
       .environment_file = monitor_on,
       .answer = AwsFixture("ec2-describe-vpc-peering-connections-pending.xml"),
       .gauge = 1,
       .asks_aws = true},
      {.name = "provisioning",
       .peering = "True",
       .environment_file = monitor_on,
       .answer = PeeringAnswer("provisioning"),
       .gauge = 1,
       .asks_aws = true},
      {.name = "deleted",
       .peering = "True",
       .environment_file = monitor_on,
       .answer = PeeringAnswer("deleted"),
       .gauge = 0,
       .asks_aws = true,
       .errors = {"vpcpeer_status"}},
      {.name = "no-status",
       .peering = "True",
       .environment_file = monitor_on,
       .answer = "<DescribeVpcPeeringConnectionsResponse><vpcPeeringConnectionSet><item/>"
                 "</vpcPeeringConnectionSet></DescribeVpcPeeringConnectionsResponse>",
       .gauge = 0,
       .asks_aws = true,
       .errors = {"vpcpeer_status"}},
      {.name = "none-found",
       .peering = "True",
       .environment_file = monitor_on,
       .answer = AwsFixture("ec2-describe-vpc-peering-connections-none.xml"),
       .gauge = 0,
       .asks_aws = true,
       .errors = {"vpcpeer_status"},
       .warnings = {"Could not find any vpcpeering connections in us-east-1 :"}},
      {.name = "refused",
       .peering = "True",
       .environment_file = monitor_on,
       .answer = AwsFixture("ec2-error-auth-failure.xml"),
       .status = 401,
       .gauge = 0,
       .asks_aws = true,
       .errors = {"Error retrieving vpcpeering connections: in us-east-1 : operation error EC2: "
                  "DescribeVpcPeeringConnections, https response error StatusCode: 401",
                  "vpcpeer_status"}},
      {.name = "region-from-pillar",
       .peering = "True",
       .environment_file = monitor_on,
       .region = "eu-central-1",
       .gauge = 1,
       .asks_aws = true},
      {.name = "False", .peering = "False"},
      {.name = "missing", .peering = "", .gauge = 2, .errors = {kPillarMissing}},
      {.name = "pillar-error",
       .peering = "error",
       .gauge = 2,
       .errors = {"Unable to execute command",
                  "salt-call API failed while querying attribute : vpc_peering", kPillarMissing}},
      {.name = "lower-case-true", .peering = "true", .gauge = 0, .errors = {"vpcpeer_status"}},
      {.name = "switch-off",
       .peering = "True",
       .environment_file = Output("RUN_PEERING_MONITOR_X=1\n"),
       .gauge = 0,
       .errors = {"vpcpeer_status"}},
      {.name = "no-environment-file",
       .peering = "True",
       .environment_file = testing_support::ExitStatus(2),
       .gauge = 0,
       .errors = {"Unable to execute command", "vpcpeer_status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env(testing_support::TestAwsKeys());
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptPillar(runner, "vpc_peering", c.peering);
    if (c.environment_file) runner.OnShell("cat /etc/environment", *c.environment_file);
    if (c.asks_aws) {
      ScriptPillar(runner, "aws_region", c.region);
      runner.OnShell(testing_support::kEnvPrefixLine, Output("prod-eu1"));
    }
    FakeHttpClient http(
        [&](const helpers::HttpRequest&) { return HttpAnswer(c.status, c.answer); });
    LogCapture logs;
    auto check = NewVpcpeerStatus(MakeTest(c.name, "vpcpeer_status", "{component: peering}"));
    check->Init("cloud", "korrin_exporter");
    check->Run({});

    EXPECT_EQ(GaugeValue(*check, "vpcpeer_up", {c.name, "vpcpeer_status", "peering"}), c.gauge);
    const auto errors = logs.Messages(Level::kError);
    // Ends the test on a mismatch, because the loop below indexes c.errors with the positions of
    // the logged errors.
    ASSERT_EQ(errors.size(), c.errors.size()) << testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], HasSubstr(c.errors[i]));
    EXPECT_THAT(logs.Messages(Level::kWarning), ElementsAreArray(c.warnings));
    const auto requests = http.Requests();
    ASSERT_EQ(requests.size(), c.asks_aws ? 1u : 0u);
    if (c.asks_aws) {
      // The region shows up twice, in the host and in the signature's scope, and AWS turns down a
      // signature scoped to another region. An empty pillar gives us-east-1 in the host and
      // us-east-1/ec2 as the scope.
      const std::string region = c.region.empty() ? "us-east-1" : c.region;
      EXPECT_EQ(requests[0].url, "https://ec2." + region + ".amazonaws.com/");
      EXPECT_EQ(SignedScope(requests[0]), region + "/ec2");
      // The Name tag is matched against the prefix printed from env_prefix; the colon of tag:Name
      // is percent-encoded in the form body.
      EXPECT_EQ(requests[0].body,
                "Action=DescribeVpcPeeringConnections&Version=2016-11-15&"
                "Filter.1.Name=tag%3AName&Filter.1.Value.1=prod-eu1");
    }
    // An empty optional equals no number, so the "False" case is left out here along with those
    // that give 2.
    if (c.gauge == 0 || c.gauge == 1) {
      const auto debug = logs.Find("vpcpeer_status");
      ASSERT_TRUE(debug);
      EXPECT_EQ(debug->level, Level::kDebug);
      EXPECT_EQ(debug->fields.at("vpcpeer_status"), c.gauge == 1 ? "1" : "0");
    }
    // The environment file is read only for "True".
    size_t reads = 0;
    // The comparison binds tighter than the conditional, and both come before +=, so a matching
    // line adds 1 and another adds 0.
    for (const auto& line : runner.ShellLines()) reads += line == "cat /etc/environment" ? 1 : 0;
    EXPECT_EQ(reads, c.peering == "True" ? 1u : 0u);
  }
}

TEST(CheckPeerMonitoringEnabled, ReadsTheSwitch) {
  struct Case {
    std::string file;
    bool on;
  };
  // The rows pin down the parsing. A line with a space is judged by its second word, whatever the
  // first is, and one without by the whole line. The value is the text between the first and
  // second equals sign, compared without regard to case: True=extra reads as True. A line that
  // says false does not stop a later one from switching it on.
  const std::vector<Case> cases = {
      {"export RUN_PEERING_MONITOR=true\n", true},
      {"export RUN_PEERING_MONITOR=TRUE\n", true},
      {"x RUN_PEERING_MONITOR=True=extra\n", true},
      {"export RUN_PEERING_MONITOR=false\nexport RUN_PEERING_MONITOR=true\n", true},
      {"export RUN_PEERING_MONITOR=yes\n", false},
      {"export  RUN_PEERING_MONITOR=true\n", false},  // the second word is empty
      {"export RUN_PEERING_MONITOR\n", false},
      {"RUN_PEERING_MONITOR=true\n", true},  // the plain /etc/environment form
      {"RUN_PEERING_MONITOR\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell("cat /etc/environment", Output(c.file));
    EXPECT_EQ(checkPeerMonitoringEnabled(), c.on);
  }
}

// Keeps each input and gives back the same scripted answer, so a test can check both what was
// asked and what was made of the reply.
class FakePeeringApi final : public helpers::aws::EC2DescribeVpcPeeringConnectionsAPI {
 public:
  platform::Result<helpers::aws::DescribeVpcPeeringConnectionsOutput> DescribeVpcPeeringConnections(
      const helpers::aws::DescribeVpcPeeringConnectionsInput& input) override {
    inputs.push_back(input);
    return answer;
  }
  // Starts as an error, so a test that forgets to set it sees a failed query and not an empty
  // success.
  platform::Result<helpers::aws::DescribeVpcPeeringConnectionsOutput> answer =
      platform::Error{"no answer scripted"};
  std::vector<helpers::aws::DescribeVpcPeeringConnectionsInput> inputs;
};

TEST(QueryVpcPeeringDetails, FillsFromTheFirstConnection) {
  FakePeeringApi api;
  api.answer = helpers::aws::ParseDescribeVpcPeeringConnections(
      AwsFixture("ec2-describe-vpc-peering-connections-pending.xml"));
  LogCapture logs;
  const platform::Result<std::optional<vpcPeerInfo>> r =
      queryVpcPeeringDetailsFrom(api, "eu-west-1", "prod-eu1");
  // Both layers are checked before **r: the Result for a failed query, the optional for a missing
  // connection.
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  const vpcPeerInfo& info = **r;
  EXPECT_EQ(info.conn_id, "pcx-0fedcba9876543210");
  EXPECT_EQ(info.requestor_vpc, "vpc-0aaa1111bbbb2222c");
  EXPECT_EQ(info.acceptor_vpc, "vpc-0ddd3333eeee4444f");
  EXPECT_EQ(info.status, "pending-acceptance");
  EXPECT_TRUE(info.tag_set.empty());
  // The log counts both connections though only the first one fills the record.
  EXPECT_EQ(logs.Count("Found 2 VPCPeering connection(s) in eu-west-1"), 1u);
  ASSERT_EQ(api.inputs.size(), 1u);
  EXPECT_EQ(api.inputs[0].Filters.at(0).Name, "tag:Name");
  EXPECT_THAT(api.inputs[0].Filters.at(0).Values, ElementsAreArray({"prod-eu1"}));
}

}  // namespace
}  // namespace metrics
