/*
 * Exercises the EC2 and Direct Connect clients from typed input to HTTP request and from recorded
 * answer back to typed output or error text. Keys come from a scoped environment and the region
 * from a hand-built Config, while a fake HTTP client records requests and returns fixtures. The
 * tests cover signing, parsing, retries and the choice of endpoint. Clients receive neither the
 * fake nor the keys directly, so the environment and the fake must be set up before a call and
 * outlive it.
 */
#include "platform/aws/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/aws/directconnect.h"
#include "platform/aws/ec2.h"
#include "support/aws_fakes.h"

namespace helpers::aws {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::AwsFixture;
using testing_support::FakeHttpClient;
using testing_support::HttpAnswer;
using testing_support::kTestAccessKey;
using testing_support::kTestSecretKey;
using testing_support::kTestSessionToken;
using testing_support::RequestHeader;
using testing_support::ScopedAwsEnv;
using testing_support::Unreachable;

// A full set of temporary keys. The session token matters: it adds x-amz-security-token to the
// request and to the list of signed headers that the tests spell out.
std::map<std::string, std::string> EnvKeys() {
  return {{"AWS_ACCESS_KEY_ID", kTestAccessKey},
          {"AWS_SECRET_ACCESS_KEY", kTestSecretKey},
          {"AWS_SESSION_TOKEN", kTestSessionToken}};
}

// Sets the region and leaves the rest of Config at its defaults, without reading shared config
// files, so the endpoint and the credentials depend on the environment of the test.
Config InRegion(const std::string& region) {
  Config c;
  c.region = region;
  return c;
}

// One filter with one value. In the query body, filters and values are numbered from 1, giving
// Filter.1.Name and Filter.1.Value.1, and the colon in tag:Name is escaped as %3A.
const DescribeVpnConnectionsInput kVpnInput{{{"tag:Name", {"prod-eu1-vpn-1"}}}};

TEST(Ec2Client, SignedQueryRequest) {
  ScopedAwsEnv env(EnvKeys());
  FakeHttpClient http([](const HttpRequest&) {
    return HttpAnswer(200, AwsFixture("ec2-describe-vpn-connections-both-up.xml"));
  });
  Ec2Client client(InRegion("eu-west-1"));
  const auto r = client.DescribeVpnConnections(kVpnInput);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<HttpRequest> requests = http.Requests();
  // Stops here on a wrong count, because the next line indexes the first request.
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://ec2.eu-west-1.amazonaws.com/");
  EXPECT_EQ(req.body,
            "Action=DescribeVpnConnections&Version=2016-11-15&Filter.1.Name=tag%3AName&"
            "Filter.1.Value.1=prod-eu1-vpn-1");
  EXPECT_EQ(RequestHeader(req, "Host"), "ec2.eu-west-1.amazonaws.com");
  EXPECT_EQ(RequestHeader(req, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(RequestHeader(req, "X-Amz-Security-Token"), kTestSessionToken);
  const auto auth = RequestHeader(req, "Authorization");
  ASSERT_TRUE(auth);
  // The credential scope holds the signing date and the signature changes with the time, so the
  // header is checked in pieces rather than as one string. The fixed parts are the algorithm with
  // the key id, then region, service and the sorted names of the signed headers.
  EXPECT_THAT(*auth, StartsWith(std::string("AWS4-HMAC-SHA256 Credential=") + kTestAccessKey));
  EXPECT_THAT(*auth, HasSubstr("/eu-west-1/ec2/aws4_request, SignedHeaders=content-type;host;"
                               "x-amz-date;x-amz-security-token, Signature="));
  // The secret key goes into the signature computation and must not itself travel in the header.
  EXPECT_THAT(*auth, testing::Not(HasSubstr(kTestSecretKey)));
  // The bounds allow a timeout above zero and up to 30 seconds. A zero would fail the second
  // check, so a request without a set limit does not pass.
  EXPECT_LE(req.total_timeout, std::chrono::milliseconds(30000));
  EXPECT_GT(req.total_timeout, std::chrono::milliseconds(0));

  const auto& conns = r->VpnConnections;
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_EQ(conns[0].VgwTelemetry.size(), 2u);
  EXPECT_EQ(conns[0].VgwTelemetry[0].Status, "UP");
  EXPECT_EQ(conns[0].VgwTelemetry[0].StatusMessage, "12 BGP ROUTES");
  EXPECT_EQ(conns[0].VgwTelemetry[1].StatusMessage, "0 BGP ROUTES");
}

// Calls the parsers directly on recorded answers, without a client or HTTP, so a failure here
// points to parsing and not to transport or signing.
TEST(Ec2Client, ParsesEveryFixture) {
  const auto two =
      ParseDescribeVpnConnections(AwsFixture("ec2-describe-vpn-connections-two-matches.xml"));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->VpnConnections.size(), 2u);
  EXPECT_EQ(two->VpnConnections[0].VgwTelemetry[0].Status, "DOWN");
  const auto down =
      ParseDescribeVpnConnections(AwsFixture("ec2-describe-vpn-connections-one-down.xml"));
  ASSERT_TRUE(down.ok());
  // A tunnel with an empty status message still yields a value, the empty string, which is
  // different from a field that was absent.
  EXPECT_EQ(down->VpnConnections[0].VgwTelemetry[1].StatusMessage, "");
  EXPECT_EQ(down->VpnConnections[0].VgwTelemetry[0].AcceptedRouteCount, 4);
  const auto none =
      ParseDescribeVpnConnections(AwsFixture("ec2-describe-vpn-connections-none.xml"));
  ASSERT_TRUE(none.ok());
  // No matches is a successful answer with an empty list. Callers have to test for emptiness
  // themselves, since ok() does not tell them.
  EXPECT_TRUE(none->VpnConnections.empty());

  const auto pending = ParseDescribeVpcPeeringConnections(
      AwsFixture("ec2-describe-vpc-peering-connections-pending.xml"));
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->VpcPeeringConnections.size(), 2u);
  const VpcPeeringConnection& p = pending->VpcPeeringConnections[0];
  EXPECT_EQ(p.VpcPeeringConnectionId, "pcx-0fedcba9876543210");
  EXPECT_EQ(p.RequesterVpcInfo->VpcId, "vpc-0aaa1111bbbb2222c");
  EXPECT_EQ(p.AccepterVpcInfo->VpcId, "vpc-0ddd3333eeee4444f");
  EXPECT_EQ(p.Status->Code, "pending-acceptance");
  EXPECT_EQ(pending->VpcPeeringConnections[1].Status->Code, "deleted");

  // Broken XML is an error, and so is a well-formed AWS error document: the parser must not take
  // the latter for an answer with no connections.
  EXPECT_FALSE(ParseDescribeVpnConnections("<oops").ok());
  EXPECT_FALSE(ParseDescribeVpnConnections(AwsFixture("ec2-error-auth-failure.xml")).ok());

  const auto up = ParseDescribeVirtualInterfaces(
      AwsFixture("directconnect-describe-virtual-interfaces-one-peer-up.json"));
  ASSERT_TRUE(up.ok());
  ASSERT_EQ(up->VirtualInterfaces.size(), 1u);
  ASSERT_EQ(up->VirtualInterfaces[0].BgpPeers.size(), 2u);
  // The peers keep the order of the answer, here one down and one up, so a caller has to look
  // beyond the first peer to learn that the interface has a working session.
  EXPECT_EQ(up->VirtualInterfaces[0].BgpPeers[0].BgpStatus, "down");
  EXPECT_EQ(up->VirtualInterfaces[0].BgpPeers[1].BgpStatus, "up");
  const auto no_vifs = ParseDescribeVirtualInterfaces(
      AwsFixture("directconnect-describe-virtual-interfaces-none.json"));
  ASSERT_TRUE(no_vifs.ok()) << no_vifs.error();
  EXPECT_TRUE(no_vifs->VirtualInterfaces.empty());
  // Valid JSON of the wrong shape, an array where an object is expected, fails as a whole. The
  // lenient handling below applies to fields inside an object.
  EXPECT_FALSE(ParseDescribeVirtualInterfaces("[1, 2]").ok());
  // Fields of an unexpected kind read as absent rather than failing the whole answer.
  const auto odd = ParseDescribeVirtualInterfaces(
      R"({"virtualInterfaces": [{"bgpPeers": [{"bgpStatus": 1}, 7]}, "x"]})");
  ASSERT_TRUE(odd.ok());
  // The string "x" is dropped from the list of interfaces, which leaves one. Its first peer is
  // kept although bgpStatus is a number, and the status then reads as unset.
  ASSERT_EQ(odd->VirtualInterfaces.size(), 1u);
  EXPECT_FALSE(odd->VirtualInterfaces[0].BgpPeers.at(0).BgpStatus.has_value());
}

TEST(DirectConnectClient, JsonRequestAndErrors) {
  ScopedAwsEnv env(EnvKeys());
  std::string answer_file = "directconnect-describe-virtual-interfaces-one-peer-up.json";
  long status = 200;  // NOLINT(google-runtime-int)
  // The handler captures by reference, so changing status or answer_file between calls changes the
  // next answer without building a new client or fake.
  FakeHttpClient http([&](const HttpRequest&) {
    return HttpAnswer(
        status, AwsFixture(answer_file),
        {{"content-type", "application/x-amz-json-1.1"}, {"x-amzn-requestid", "req-1"}});
  });
  DirectConnectClient client(InRegion("us-east-1"));
  const auto ok = client.DescribeVirtualInterfaces({"dxcon-fg5678gh", "dxvif-ffabc123"});
  ASSERT_TRUE(ok.ok()) << ok.error();
  const HttpRequest req = http.Requests().at(0);
  EXPECT_EQ(req.url, "https://directconnect.us-east-1.amazonaws.com/");
  EXPECT_EQ(req.body, R"({"connectionId":"dxcon-fg5678gh","virtualInterfaceId":"dxvif-ffabc123"})");
  EXPECT_EQ(RequestHeader(req, "X-Amz-Target"), "OvertureService.DescribeVirtualInterfaces");
  EXPECT_EQ(RequestHeader(req, "Content-Type"), "application/x-amz-json-1.1");
  // The operation name travels in X-Amz-Target and not in the body, so that header has to be among
  // the signed ones. The names are in alphabetical order, as Signature Version 4 requires, which
  // puts x-amz-target last.
  EXPECT_THAT(*RequestHeader(req, "Authorization"),
              HasSubstr("/us-east-1/directconnect/aws4_request, SignedHeaders=content-type;host;"
                        "x-amz-date;x-amz-security-token;x-amz-target, "));

  // Both variables change together: the status selects the error path and the fixture supplies the
  // code and message. The status stays at 400 for the access-denied call further down.
  status = 400;
  answer_file = "directconnect-error-client-exception.json";
  const auto client_error = client.DescribeVirtualInterfaces({"error", "error"});
  EXPECT_FALSE(client_error.ok());
  // The full text is pinned: operation, HTTP status, request id and then the API's own code and
  // message. The request id req-1 comes from the x-amzn-requestid header set by the handler.
  EXPECT_EQ(client_error.error(),
            "operation error Direct Connect: DescribeVirtualInterfaces, https response error "
            "StatusCode: 400, RequestID: req-1, api error DirectConnectClientException: "
            "Connection ID error does not exist or is not owned by account 111122223333");
  answer_file = "directconnect-error-access-denied.json";
  const auto denied = client.DescribeVirtualInterfaces({"dxcon-1", "dxvif-1"});
  EXPECT_THAT(denied.error(), HasSubstr("api error AccessDeniedException: User: arn:aws:sts::"));
  EXPECT_EQ(http.Requests().size(), 3u);  // client errors are not retried
}

// Feeds a scripted series of answers to one call and checks how many requests were made and how
// long the client meant to wait between them. Throttling, server errors and failed connections are
// tried up to three times; the 401 and 403 answers end the call at once.
TEST(CallApi, RetriesThrottlingAndServerErrorsOnly) {
  struct Case {
    std::string name;
    // Answers in the order they are served. Asking for more than are listed makes at() throw, so
    // an unexpected extra attempt cannot go unnoticed.
    std::vector<HttpResponse> answers;
    bool ok;
    size_t attempts;
    std::string error_part;
  };
  const HttpResponse throttled =
      HttpAnswer(503, AwsFixture("ec2-error-request-limit-exceeded.xml"));
  const HttpResponse fine = HttpAnswer(200, AwsFixture("ec2-describe-vpn-connections-none.xml"));
  // When all attempts are used up, the error names the limit and keeps the details of the HTTP
  // failure. The bad-gateway row has an HTML body, which shows that a 502 is retried even if no
  // AWS error code can be read from it.
  const std::vector<Case> cases = {
      {"throttled-then-ok", {throttled, fine}, true, 2, ""},
      {"throttled-always",
       {throttled, throttled, throttled},
       false,
       3,
       "operation error EC2: DescribeVpnConnections, exceeded maximum number of attempts, 3, "
       "https response error StatusCode: 503, RequestID: 8d6f4b2e-0a1c-4e3f-b5d7-9c1e3a5f7b0d, "
       "api error RequestLimitExceeded: Request limit exceeded."},
      {"unreachable-then-ok", {Unreachable(), fine}, true, 2, ""},
      {"unreachable",
       {Unreachable(), Unreachable(), Unreachable()},
       false,
       3,
       "request send failed, connect to 127.0.0.1:1 refused"},
      {"bad-gateway-then-ok", {HttpAnswer(502, "<html/>"), fine}, true, 2, ""},
      {"auth-failure",
       {HttpAnswer(401, AwsFixture("ec2-error-auth-failure.xml"))},
       false,
       1,
       "StatusCode: 401, RequestID: "},
      {"unauthorized",
       {HttpAnswer(403, AwsFixture("ec2-error-unauthorized-operation.xml"))},
       false,
       1,
       "api error UnauthorizedOperation: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env(EnvKeys());
    std::vector<std::chrono::milliseconds> waits;
    // Takes the place of the real sleep and records the requested durations, so the test does not
    // have to sit through the back-off.
    ScopedRetryWait wait([&](std::chrono::milliseconds d) { waits.push_back(d); });
    size_t next = 0;
    FakeHttpClient http([&](const HttpRequest&) { return c.answers.at(next++); });
    Ec2Client client(InRegion("eu-west-1"));
    const auto r = client.DescribeVpnConnections(kVpnInput);
    EXPECT_EQ(r.ok(), c.ok) << r.error();
    EXPECT_EQ(http.Requests().size(), c.attempts);
    // Rows that succeed have an empty error_part, which is a substring of any text, so the same
    // line serves both outcomes.
    EXPECT_THAT(r.error(), HasSubstr(c.error_part));
    // A wait before every retry, below 2^attempt seconds.
    ASSERT_EQ(waits.size(), c.attempts - 1);
    for (size_t i = 0; i < waits.size(); ++i) {
      // The index starts at 0 for the wait after the first attempt: that wait must be below 1000
      // << 1 = 2000 ms, and the next one below 1000 << 2 = 4000 ms.
      EXPECT_LT(waits[i], std::chrono::milliseconds(1000 << (i + 1)));
    }
    // Every attempt is signed afresh.
    for (const auto& req : http.Requests()) EXPECT_TRUE(RequestHeader(req, "X-Amz-Date"));
  }
}

// Checks which URL and Host a call uses for a given region and set of endpoint variables, and that
// an unusable region is refused before anything is sent.
TEST(CallApi, RegionAndEndpoints) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string region;
    std::string url;  // empty: no request is made
    std::string host;
    std::string error_part;
  };
  // AWS_ENDPOINT_URL_EC2 wins over AWS_ENDPOINT_URL, and AWS_IGNORE_CONFIGURED_ENDPOINT_URLS turns
  // the general one off. An endpoint without a path gains a slash, while /base is kept as it is. A
  // custom endpoint does not remove the need for a region, since signing uses it. The region also
  // becomes part of the host name, so a value with dots or a slash is rejected instead of
  // redirecting the request.
  const std::vector<Case> cases = {
      {"regional",
       {},
       "ap-south-1",
       "https://ec2.ap-south-1.amazonaws.com/",
       "ec2.ap-south-1.amazonaws.com",
       ""},
      {"service-variable",
       {{"AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:8123"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:9999"}},
       "us-east-1",
       "http://127.0.0.1:8123/",
       "127.0.0.1:8123",
       ""},
      {"general-variable",
       {{"AWS_ENDPOINT_URL", "https://vpce-1.ec2.example.internal/base"}},
       "us-east-1",
       "https://vpce-1.ec2.example.internal/base",
       "vpce-1.ec2.example.internal",
       ""},
      {"ignored-variables",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9999"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "us-east-1",
       "https://ec2.us-east-1.amazonaws.com/",
       "ec2.us-east-1.amazonaws.com",
       ""},
      {"no-region",
       {},
       "",
       "",
       "",
       "operation error EC2: DescribeVpnConnections, failed to resolve service endpoint, an AWS "
       "region is required, but was not found"},
      {"no-region-with-endpoint",
       {{"AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:8123"}},
       "",
       "",
       "",
       "an AWS region is required"},
      {"region-not-a-host-label", {}, "eu-west-1.evil.example/", "", "", "invalid region"},
      // Each partition has its own domain, as the SDKs' endpoint rules give it.
      {"china",
       {},
       "cn-north-1",
       "https://ec2.cn-north-1.amazonaws.com.cn/",
       "ec2.cn-north-1.amazonaws.com.cn",
       ""},
      {"china-northwest",
       {},
       "cn-northwest-1",
       "https://ec2.cn-northwest-1.amazonaws.com.cn/",
       "ec2.cn-northwest-1.amazonaws.com.cn",
       ""},
      {"iso",
       {},
       "us-iso-east-1",
       "https://ec2.us-iso-east-1.c2s.ic.gov/",
       "ec2.us-iso-east-1.c2s.ic.gov",
       ""},
      {"isob",
       {},
       "us-isob-east-1",
       "https://ec2.us-isob-east-1.sc2s.sgov.gov/",
       "ec2.us-isob-east-1.sc2s.sgov.gov",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env(EnvKeys());
    // Applied on top of the keys, so a row lists just the endpoint variables it is about.
    for (const auto& [k, v] : c.env) env.Set(k, v);
    FakeHttpClient http([](const HttpRequest&) {
      return HttpAnswer(200, AwsFixture("ec2-describe-vpn-connections-none.xml"));
    });
    Ec2Client client(InRegion(c.region));
    const auto r = client.DescribeVpnConnections(kVpnInput);
    if (c.url.empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_THAT(r.error(), HasSubstr(c.error_part));
      // Proves that the failure came from the local check: no signed request left the client.
      EXPECT_TRUE(http.Requests().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(http.Requests().at(0).url, c.url);
    EXPECT_EQ(RequestHeader(http.Requests().at(0), "Host"), c.host);
    // Every AWS client names itself; the header is left out of the signature, as theirs is.
    EXPECT_EQ(RequestHeader(http.Requests().at(0), "User-Agent"),
              std::string("korrin-exporter/") + KORRIN_TEST_VERSION);
    // Signed header names are listed in lower case in Authorization, so searching for the
    // lower-case form is enough.
    EXPECT_THAT(*RequestHeader(http.Requests().at(0), "Authorization"),
                testing::Not(HasSubstr("user-agent")));
  }
}

}  // namespace
}  // namespace helpers::aws
