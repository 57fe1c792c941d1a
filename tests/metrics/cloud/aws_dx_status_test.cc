/*
 * Runs the Direct Connect check end to end with scripted salt, zone and HTTP answers, then
 * compares its gauges, log entries and signed requests with a table of cases. The check receives
 * none of the fakes as arguments, so the environment, command runner, HTTP client and log capture
 * are set up before it is built, and Init comes before Run. A smaller group of cases calls
 * GetVIFDetailsFrom through a fake API to pin how peer states become 0, 1 or no value.
 */
#include "metrics/cloud/aws_dx_status.h"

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

constexpr char kUp[] = "directconnect-describe-virtual-interfaces-one-peer-up.json";
constexpr char kDown[] = "directconnect-describe-virtual-interfaces-all-down.json";
constexpr char kNone[] = "directconnect-describe-virtual-interfaces-none.json";
constexpr char kRefused[] = "directconnect-error-client-exception.json";

// What the fake endpoint returns for one virtual interface; the 200 default lets a success be
// written as the fixture name alone.
struct Answer {
  std::string fixture;
  long status = 200;  // NOLINT(google-runtime-int)
};

TEST(AwsDxStatus, PillarAndAnswerCombinations) {
  struct Case {
    std::string name{};
    std::map<std::string, std::string> pillar{};  // every attribute the run asks for
    std::map<std::string, Answer> answers{};      // by virtual interface id
    // An empty optional expects no gauge value under the case's labels, which differs from 0, the
    // value of a link that was queried but not found up.
    std::optional<double> dx1{};
    std::optional<double> dx2{};
    std::string dx_type{};
    std::vector<std::string> errors{};
    std::vector<std::string> warnings{};
    bool skipped = false;
  };
  // Past the directconnect gate a run asks for all four identifiers; unset ones read as "".
  const auto dx_host = [](const std::map<std::string, std::string>& set) {
    std::map<std::string, std::string> pillar = {{"directconnect", "True"},
                                                 {"directconnect_id", ""},
                                                 {"virtual_interface_id", ""},
                                                 {"directconnect_id1", ""},
                                                 {"virtual_interface_id1", ""}};
    // Values from the case replace the defaults, so a case can turn directconnect itself into
    // "false" while the other attributes stay scripted.
    for (const auto& [attr, value] : set) pillar[attr] = value;
    return pillar;
  };
  const std::map<std::string, std::string> dual = dx_host({{"directconnect_id", "dxcon-a"},
                                                           {"virtual_interface_id", "dxvif-a"},
                                                           {"directconnect_id1", "dxcon-b"},
                                                           {"virtual_interface_id1", "dxvif-b"}});
  // The gate is case sensitive: "" and "False" skip the run, while "false" goes on to query the
  // link. A link needs both its connection id and its interface id; with the connection id alone
  // dx_type still reads Single-dx, but no request is made and no gauge is set. A refused call or
  // an empty answer sets the gauge to 0, and a link at 0 adds one aws_dx_status error. So
  // none-returned expects three errors: one for the empty list and one for each of the two links.
  const std::vector<Case> cases = {
      {.name = "empty", .pillar = {{"directconnect", ""}}, .skipped = true},
      {.name = "False", .pillar = {{"directconnect", "False"}}, .skipped = true},
      {.name = "pillar-error",
       .pillar = {{"directconnect", "error"}},
       .errors = {"Unable to execute command",
                  "salt-call API failed while querying attribute : directconnect",
                  "awsDirectConnect: querying directonnect pillar variable failed, This is "
                  "unusual even when salt service is not running"}},
      {.name = "single",
       .pillar = dx_host({{"directconnect_id", "dxcon-a"}, {"virtual_interface_id", "dxvif-a"}}),
       .answers = {{"dxvif-a", {kUp}}},
       .dx1 = 1,
       .dx_type = "Single-dx"},
      {.name = "lower-case-false-is-a-dx-host",
       .pillar = dx_host({{"directconnect", "false"},
                          {"directconnect_id", "dxcon-a"},
                          {"virtual_interface_id", "dxvif-a"}}),
       .answers = {{"dxvif-a", {kDown}}},
       .dx1 = 0,
       .dx_type = "Single-dx",
       .errors = {"aws_dx_status"}},
      {.name = "dual-up",
       .pillar = dual,
       .answers = {{"dxvif-a", {kUp}}, {"dxvif-b", {kUp}}},
       .dx1 = 1,
       .dx2 = 1,
       .dx_type = "Dual-dx"},
      {.name = "only-second",
       .pillar = dx_host({{"directconnect_id1", "dxcon-b"}, {"virtual_interface_id1", "dxvif-b"}}),
       .answers = {{"dxvif-b", {kUp}}},
       .dx2 = 1,
       .dx_type = "Single-dx"},
      {.name = "vif-missing-for-first",
       .pillar = dx_host({{"directconnect_id", "dxcon-a"}}),
       .dx_type = "Single-dx"},
      {.name = "refused",
       .pillar = dual,
       .answers = {{"dxvif-a", {kRefused, 400}}, {"dxvif-b", {kUp}}},
       .dx1 = 0,
       .dx2 = 1,
       .dx_type = "Dual-dx",
       .errors = {"Error retrieving virtual interface details : operation error Direct Connect: "
                  "DescribeVirtualInterfaces, https response error StatusCode: 400, RequestID: , "
                  "api error DirectConnectClientException: Connection ID error does not exist",
                  "aws_dx_status"}},
      {.name = "none-returned",
       .pillar = dual,
       .answers = {{"dxvif-a", {kNone}}, {"dxvif-b", {kDown}}},
       .dx1 = 0,
       .dx2 = 0,
       .dx_type = "Dual-dx",
       .errors = {"Error retrieving virtual interface details : <nil>", "aws_dx_status",
                  "aws_dx_status"},
       .warnings = {"Could not find any virtual interfaces in eu-west-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env(testing_support::TestAwsKeys());
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    ScriptPillars(runner, c.pillar);
    // Each complete link reads the zone before its call.
    const size_t calls = (c.dx1 ? 1 : 0) + (c.dx2 ? 1 : 0);
    // The optionals are tested for presence, not value, so a link whose gauge is 0 still counts:
    // refused has dx1 = 0 and dx2 = 1 and expects two calls.
    if (calls > 0) testing_support::ScriptZone(runner, Output("eu-west-1a\n"));
    FakeHttpClient http([&](const helpers::HttpRequest& r) {
      for (const auto& [vif, answer] : c.answers) {
        // The quotes make the id match as a whole JSON string, so an id that is a prefix of
        // another would not pick up the wrong fixture.
        if (r.body.find("\"" + vif + "\"") != std::string::npos) {
          return HttpAnswer(answer.status, AwsFixture(answer.fixture));
        }
      }
      return HttpAnswer(404, "");
    });
    LogCapture logs;
    auto check = NewAwsDirectConnectStatus(
        MakeTest(c.name, "aws_dx_status", "{component: dx, connections: 2}"));
    check->Init("cloud", "korrin_exporter");
    check->Run({});

    const auto pillar = [&](const char* k) {
      return c.pillar.count(k) != 0 ? c.pillar.at(k) : std::string();
    };
    // Label values go in a fixed order: test name, check name, component, dx_type, link number,
    // connection id, interface id. With an empty optional this shows that no value exists under
    // these labels.
    EXPECT_EQ(GaugeValue(*check, "dx1_status",
                         {c.name, "aws_dx_status", "dx", c.dx_type, "1", pillar("directconnect_id"),
                          pillar("virtual_interface_id")}),
              c.dx1);
    EXPECT_EQ(GaugeValue(*check, "dx2_status",
                         {c.name, "aws_dx_status", "dx", c.dx_type, "2",
                          pillar("directconnect_id1"), pillar("virtual_interface_id1")}),
              c.dx2);
    const auto errors = logs.Messages(Level::kError);
    // Stops here on a size mismatch, because the loop below uses one index for both lists. Errors
    // match in order and by substring, while warnings have to be equal in full.
    ASSERT_EQ(errors.size(), c.errors.size()) << testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], HasSubstr(c.errors[i]));
    EXPECT_THAT(logs.Messages(Level::kWarning), ElementsAreArray(c.warnings));
    EXPECT_EQ(logs.Count("Not a directconnect recorder"), c.skipped ? 1u : 0u);
    const auto requests = http.Requests();
    ASSERT_EQ(requests.size(), calls);
    for (const auto& r : requests) {
      // The region is the zone without its last letter: eu-west-1a gives eu-west-1 in both the
      // host name and the signing scope.
      EXPECT_EQ(r.url, "https://directconnect.eu-west-1.amazonaws.com/");
      EXPECT_EQ(SignedScope(r), "eu-west-1/directconnect");
    }
    for (const auto& e : logs.Entries()) {
      // Entries named after the check carry the link state; the type field appears at debug level
      // and is absent on the error entry.
      if (e.message != "aws_dx_status") continue;
      EXPECT_EQ(e.fields.count("type"), e.level == Level::kDebug ? 1u : 0u);
      EXPECT_EQ(e.fields.at("dx_type"), c.dx_type);
    }
  }
}

TEST(AwsDxStatus, ZoneIsReadForEachConnection) {
  ScopedAwsEnv env(testing_support::TestAwsKeys());
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  ScriptPillars(runner, {{"directconnect", "True"},
                         {"directconnect_id", "dxcon-a"},
                         {"virtual_interface_id", "dxvif-a"},
                         {"directconnect_id1", "dxcon-b"},
                         {"virtual_interface_id1", "dxvif-b"}});
  // The surrounding blanks and newline have to be trimmed before the zone letter is dropped,
  // giving ap-southeast-2.
  testing_support::ScriptZone(runner, Output(" ap-southeast-2b \n"));
  FakeHttpClient http([](const helpers::HttpRequest&) { return HttpAnswer(200, AwsFixture(kUp)); });
  LogCapture logs;
  auto check = NewAwsDirectConnectStatus(MakeTest("dx-zone", "aws_dx_status", ""));
  check->Init("cloud", "korrin_exporter");
  check->Run({});
  size_t zone_reads = 0;
  // The first element of a recorded call is the program name, so this counts zone lookups; two
  // links give two, which shows the zone is not reused between them.
  for (const auto& call : runner.Calls()) zone_reads += call[0] == "ec2metadata" ? 1 : 0;
  EXPECT_EQ(zone_reads, 2u);
  const auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Whole bodies are compared, so key order and the absence of spaces matter, and the first link
  // has to be queried before the second.
  EXPECT_EQ(requests[0].body, R"({"connectionId":"dxcon-a","virtualInterfaceId":"dxvif-a"})");
  EXPECT_EQ(requests[1].body, R"({"connectionId":"dxcon-b","virtualInterfaceId":"dxvif-b"})");
  EXPECT_EQ(testing_support::RequestHeader(requests[0], "X-Amz-Target"),
            "OvertureService.DescribeVirtualInterfaces");
  EXPECT_EQ(SignedScope(requests[1]), "ap-southeast-2/directconnect");
}

// Stands in for the AWS client: it records each input and returns the same answer on every call,
// an error until a test assigns one.
class FakeVifApi final : public helpers::aws::DescribeVirtualInterfacesAPI {
 public:
  platform::Result<helpers::aws::DescribeVirtualInterfacesOutput> DescribeVirtualInterfaces(
      const helpers::aws::DescribeVirtualInterfacesInput& input) override {
    inputs.push_back(input);
    return answer;
  }
  platform::Result<helpers::aws::DescribeVirtualInterfacesOutput> answer =
      platform::Error{"no answer scripted"};
  std::vector<helpers::aws::DescribeVirtualInterfacesInput> inputs;
};

TEST(GetVIFDetails, AnyPeerUpOfAnyInterface) {
  using helpers::aws::BGPPeer;
  using helpers::aws::VirtualInterface;
  const auto vif = [](std::vector<std::optional<std::string>> statuses) {
    VirtualInterface v;
    for (auto& s : statuses) v.BgpPeers.push_back(BGPPeer{std::nullopt, std::nullopt, s});
    return v;
  };
  struct Case {
    std::string name;
    std::vector<VirtualInterface> vifs;
    std::optional<int64_t> want;  // none: no interface to read
  };
  // One peer reading exactly "up" on any interface is enough for 1; "UP" or an absent status gives
  // 0. An empty interface list yields no value rather than 0, so the caller can tell nothing found
  // from a link that is down.
  const std::vector<Case> cases = {
      {"down-then-up", {vif({"down", "up"})}, 1},
      {"second-interface", {vif({"down"}), vif({"up"})}, 1},
      {"upper-case", {vif({"UP"})}, 0},
      {"no-peers", {vif({})}, 0},
      {"no-status", {vif({std::nullopt})}, 0},
      {"no-interfaces", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeVifApi api;
    api.answer = helpers::aws::DescribeVirtualInterfacesOutput{c.vifs};
    const platform::Result<std::optional<int64_t>> r =
        GetVIFDetailsFrom(api, "eu-west-1", "dxcon-a", "dxvif-a");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(logs.Count("Could not find any virtual interfaces in eu-west-1"), c.want ? 0u : 1u);
    ASSERT_EQ(api.inputs.size(), 1u);
    EXPECT_EQ(api.inputs[0].ConnectionId, "dxcon-a");
    EXPECT_EQ(api.inputs[0].VirtualInterfaceId, "dxvif-a");
  }
  // An API error comes back unchanged and unlogged, which keeps the check from reporting one
  // failure twice.
  FakeVifApi failing;
  failing.answer = platform::Error{"refused"};
  LogCapture logs;
  const platform::Result<std::optional<int64_t>> r =
      GetVIFDetailsFrom(failing, "eu-west-1", "dxcon-a", "dxvif-a");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused");
  EXPECT_TRUE(logs.Entries().empty());  // the caller logs it
}

}  // namespace
}  // namespace metrics
