// The AWS client over real HTTP against loopback fakes of EC2, Direct Connect and instance
// metadata, reached through the endpoint variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/aws/client.h"
#include "platform/aws/config.h"
#include "platform/aws/directconnect.h"
#include "platform/aws/ec2.h"
#include "platform/process/command_runner.h"
#include "support/aws_fakes.h"
#include "support/bounded_call.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace helpers::aws {
namespace {

using testing::HasSubstr;
using testing_support::AwsFixture;
using testing_support::RecordedRequest;
using testing_support::ScopedAwsEnv;
using testing_support::ScriptedAnswer;
using testing_support::TempDir;
using testing_support::TestHttpServer;

// The type header and the trailing flag are fixed, so a test picks just the status and the
// fixture. Errors go through here too: the throttling test pairs 503 with an error document.
ScriptedAnswer Ec2Answer(int status, const std::string& fixture) {
  return {status, {{"Content-Type", "text/xml;charset=UTF-8"}}, AwsFixture(fixture), false};
}

// JSON counterpart of the EC2 answer above, since Direct Connect speaks the AWS JSON 1.1 protocol
// where EC2 answers in XML.
ScriptedAnswer DxAnswer(int status, const std::string& fixture) {
  return {status, {{"Content-Type", "application/x-amz-json-1.1"}}, AwsFixture(fixture), false};
}

// "<region>/<service>" and the access key of a recorded request's Authorization header.
struct Scope {
  std::string access_key;
  std::string region_service;
};
// Works only on a signed request, whose header holds
// "Credential=<key>/<date>/<region>/<service>/aws4_request". From
// "Credential=AKIDLOOPBACK/20150830/eu-west-1/ec2/aws4_request" it returns AKIDLOOPBACK and
// "eu-west-1/ec2"; the date is skipped because it changes with the day of the run.
Scope ScopeOf(const RecordedRequest& r) {
  const std::string auth = r.Header("authorization");
  // The 11 is the length of "Credential=", so cred points at the first character of the access
  // key.
  const size_t cred = auth.find("Credential=") + 11;
  const size_t slash = auth.find('/', cred);
  const size_t date_end = auth.find('/', slash + 1);
  const size_t end = auth.find("/aws4_request", date_end);
  return {auth.substr(cred, slash - cred), auth.substr(date_end + 1, end - date_end - 1)};
}

// Instance metadata speaking IMDSv2: the session token must come back on every read.
void ScriptMetadata(TestHttpServer& imds, const std::string& key) {
  imds.On("PUT", "/latest/api/token", {200, {}, "imds-v2-token", false});
  // The key is captured by value because the handler answers requests long after this function has
  // returned. A read without the token gets 401, so a client that skips the PUT can't obtain
  // credentials.
  imds.Otherwise([key](const RecordedRequest& r) -> ScriptedAnswer {
    if (r.Header("x-aws-ec2-metadata-token") != "imds-v2-token") return {401, {}, "", false};
    // The listing path ends in a slash and yields the role's name; the client must append that
    // name to reach the credentials below. With the token request this makes three requests for
    // one full lookup.
    if (r.path == "/latest/meta-data/iam/security-credentials/") {
      return {200, {}, "recorder-role", false};
    }
    if (r.path == "/latest/meta-data/iam/security-credentials/recorder-role") {
      // The JSON is two raw strings with the key spliced between them, so the first piece ends in
      // an opening quote and the second starts with the closing one. The expiry in 2999 keeps the
      // credentials current whenever the test runs.
      return {200,
              {},
              R"({"Code": "Success", "AccessKeyId": ")" + key +
                  R"(", "SecretAccessKey": "imds-secret", "Token": "imds-session",
                  "Expiration": "2999-01-01T00:00:00Z"})",
              false};
    }
    return {404, {}, "", false};
  });
}

TEST(AwsLoopback, Ec2AndDirectConnectThroughEndpointVariables) {
  TestHttpServer ec2;
  TestHttpServer dx;
  // Both EC2 operations are a POST to "/", so the path can't tell them apart. The handler looks at
  // the start of the form body, and whatever isn't the peering call gets the VPN fixture.
  ec2.Otherwise([](const RecordedRequest& r) {
    return r.body.find("Action=DescribeVpcPeeringConnections") == 0
               ? Ec2Answer(200, "ec2-describe-vpc-peering-connections-active.xml")
               : Ec2Answer(200, "ec2-describe-vpn-connections-both-up.xml");
  });
  dx.On("POST", "/", DxAnswer(200, "directconnect-describe-virtual-interfaces-one-peer-up.json"));
  // EC2 has its own endpoint variable and Direct Connect has none, so the latter must fall back to
  // the general AWS_ENDPOINT_URL. If EC2 used the general one as well, the request counts at the
  // end of the test would not match.
  ScopedAwsEnv env({{"AWS_ACCESS_KEY_ID", "AKIDLOOPBACK"},
                    {"AWS_SECRET_ACCESS_KEY", "loopback-secret"},
                    {"AWS_ENDPOINT_URL_EC2", ec2.BaseUrl()},
                    {"AWS_ENDPOINT_URL", dx.BaseUrl()}});
  Config config;
  config.region = "eu-west-1";
  Ec2Client client(config);
  const auto vpn = client.DescribeVpnConnections({{{"tag:Name", {"prod-eu1-vpn-1"}}}});
  ASSERT_TRUE(vpn.ok()) << vpn.error();
  EXPECT_EQ(vpn->VpnConnections.at(0).VgwTelemetry.at(0).StatusMessage, "12 BGP ROUTES");
  const auto peering = client.DescribeVpcPeeringConnections({{{"tag:Name", {"prod-eu1"}}}});
  ASSERT_TRUE(peering.ok()) << peering.error();
  EXPECT_EQ(peering->VpcPeeringConnections.at(0).Status->Code, "active");
  DirectConnectClient direct(config);
  const auto vifs = direct.DescribeVirtualInterfaces({"dxcon-fg5678gh", "dxvif-ffabc123"});
  ASSERT_TRUE(vifs.ok()) << vifs.error();
  EXPECT_EQ(vifs->VirtualInterfaces.at(0).BgpPeers.at(1).BgpStatus, "up");

  // Requests are listed in the order they arrived, so index 0 is the VPN call and index 1 the
  // peering call.
  const auto ec2_requests = ec2.Requests();
  ASSERT_EQ(ec2_requests.size(), 2u);
  EXPECT_EQ(ec2_requests[0].method, "POST");
  EXPECT_EQ(ec2_requests[0].target, "/");
  // The whole body is compared, which pins the parameter order, the numbering of filters and
  // values from 1, and the escaping of the colon in "tag:Name" as %3A.
  EXPECT_EQ(ec2_requests[0].body,
            "Action=DescribeVpnConnections&Version=2016-11-15&Filter.1.Name=tag%3AName&"
            "Filter.1.Value.1=prod-eu1-vpn-1");
  // The port belongs in the header because the server isn't on the scheme's default port.
  EXPECT_EQ(ec2_requests[0].Header("host"), "127.0.0.1:" + std::to_string(ec2.port()));
  EXPECT_EQ(ScopeOf(ec2_requests[0]).region_service, "eu-west-1/ec2");
  EXPECT_EQ(ScopeOf(ec2_requests[0]).access_key, "AKIDLOOPBACK");
  // The environment supplies a plain key pair without a session token, so none may be sent.
  EXPECT_EQ(ec2_requests[0].Header("x-amz-security-token"), "");
  const auto dx_requests = dx.Requests();
  ASSERT_EQ(dx_requests.size(), 1u);
  // The JSON protocol names the operation in this header, where EC2 names it in the body's Action
  // parameter.
  EXPECT_EQ(dx_requests[0].Header("x-amz-target"), "OvertureService.DescribeVirtualInterfaces");
  EXPECT_EQ(ScopeOf(dx_requests[0]).region_service, "eu-west-1/directconnect");
}

TEST(AwsLoopback, CredentialChainOrderWithMetadataServer) {
  TestHttpServer ec2;
  ec2.On("POST", "/", Ec2Answer(200, "ec2-describe-vpn-connections-none.xml"));
  TestHttpServer imds;
  ScriptMetadata(imds, "AKIDIMDS");
  TempDir dir;
  const std::string profile_file = dir.Write("credentials",
                                             "[monitoring]\naws_access_key_id = AKIDPROFILE\n"
                                             "aws_secret_access_key = profile-secret\n");
  // Each case says which credential sources are present and what must come out: the key and token
  // on the EC2 request, and how many requests the metadata server sees.
  struct Case {
    std::string name;
    bool env_keys, profile;
    std::string want_key;
    std::string want_token;
    size_t metadata_requests;
  };
  // The sources are taken away one at a time. With both present the environment wins, without it
  // the profile does, and both leave the metadata server untouched. The last case costs 3
  // requests: the token, the role name and the role's credentials.
  const std::vector<Case> cases = {
      {"environment", true, true, "AKIDENV", "", 0},
      {"profile", false, true, "AKIDPROFILE", "", 0},
      {"metadata", false, false, "AKIDIMDS", "imds-session", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that keys or a profile set for one case don't carry over to the
    // next. The metadata endpoint is set in every case, so a count of 0 shows it was available and
    // not asked.
    ScopedAwsEnv env({{"AWS_ENDPOINT_URL_EC2", ec2.BaseUrl()},
                      {"AWS_EC2_METADATA_DISABLED", "false"},
                      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.BaseUrl()},
                      {"AWS_REGION", "ca-central-1"}});
    if (c.env_keys) {
      env.Set("AWS_ACCESS_KEY_ID", "AKIDENV");
      env.Set("AWS_SECRET_ACCESS_KEY", "env-secret");
    }
    if (c.profile) {
      env.Set("AWS_SHARED_CREDENTIALS_FILE", profile_file);
      env.Set("AWS_PROFILE", "monitoring");
    }
    // Both servers live through all cases and keep their requests, so the checks below work on the
    // difference from these counts.
    const size_t imds_before = imds.Requests().size();
    const size_t ec2_before = ec2.Requests().size();
    // The empty argument leaves the region to AWS_REGION, which is why the scope below must say
    // ca-central-1.
    const platform::Result<Config> config = LoadDefaultConfig("");
    ASSERT_TRUE(config.ok()) << config.error();
    Ec2Client client(*config);
    const auto r = client.DescribeVpnConnections({{{"tag:Name", {"x-vpn-1"}}}});
    ASSERT_TRUE(r.ok()) << r.error();
    const auto sent = ec2.Requests();
    ASSERT_EQ(sent.size(), ec2_before + 1);
    EXPECT_EQ(ScopeOf(sent.back()).access_key, c.want_key);
    EXPECT_EQ(ScopeOf(sent.back()).region_service, "ca-central-1/ec2");
    EXPECT_EQ(sent.back().Header("x-amz-security-token"), c.want_token);
    const auto metadata = imds.Requests();
    ASSERT_EQ(metadata.size() - imds_before, c.metadata_requests);
    if (c.metadata_requests > 0) {
      // The entry at imds_before is the first one this case caused. It must be the token request,
      // asking for a lifetime of 21600 seconds, which is six hours.
      EXPECT_EQ(metadata[imds_before].method, "PUT");
      EXPECT_EQ(metadata[imds_before].Header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
    }
  }
}

TEST(AwsLoopback, RetriesAThrottledCall) {
  TestHttpServer ec2;
  // The answers are used up in order: the first attempt gets the 503, the second the 200.
  ec2.On("POST", "/", Ec2Answer(503, "ec2-error-request-limit-exceeded.xml"))
      .On("POST", "/", Ec2Answer(200, "ec2-describe-vpn-connections-one-down.xml"));
  ScopedAwsEnv env({{"AWS_ACCESS_KEY_ID", "AKIDLOOPBACK"},
                    {"AWS_SECRET_ACCESS_KEY", "loopback-secret"},
                    {"AWS_ENDPOINT_URL_EC2", ec2.BaseUrl()}});
  std::vector<std::chrono::milliseconds> waits;
  // The callback writes to waits by reference, so waits has to be declared first and thereby
  // outlive it.
  ScopedRetryWait wait([&](std::chrono::milliseconds d) { waits.push_back(d); });
  Config config;
  config.region = "eu-west-1";
  const auto r = Ec2Client(config).DescribeVpnConnections({{{"tag:Name", {"prod-vpn-1"}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->VpnConnections.at(0).VgwTelemetry.at(1).Status, "DOWN");
  EXPECT_EQ(ec2.Requests().size(), 2u);
  // Two attempts have one wait between them. Its length is only bounded from above, at under 2000
  // ms, and not compared with an exact value.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_LT(waits[0], std::chrono::milliseconds(2000));
}

// A host behind a TLS-inspecting proxy trusts the proxy's CA through AWS_CA_BUNDLE or the
// profile's ca_bundle (the variable first), which then is the only CA trusted.
TEST(AwsLoopback, TrustsTheCaBundleOfTheEnvironmentOrProfile) {
  TempDir dir;
  const testing_support::TestCertificate ca = testing_support::MakeTestCa("inspecting proxy");
  const std::string bundle = dir.Write("proxy-ca.pem", ca.cert_pem);
  const std::string other = dir.Write("other-ca.pem", testing_support::MakeTestCa().cert_pem);
  // The server's certificate is issued by ca, so the handshake succeeds only for a client that
  // trusts ca. The CA in `other` has no part in it and serves as the wrong bundle.
  TestHttpServer ec2({true, testing_support::LocalhostCertificate(ca), ""});
  // A catch-all answer serves however many requests the cases send. An empty connection set is
  // enough, as only success or failure of the call is checked.
  ec2.Otherwise([](const RecordedRequest&) {
    return ScriptedAnswer{200,
                          {{"Content-Type", "text/xml;charset=UTF-8"}},
                          "<DescribeVpnConnectionsResponse><requestId>r-1</requestId>"
                          "<vpnConnectionSet/></DescribeVpnConnectionsResponse>",
                          false};
  });
  struct Case {
    std::string name;
    std::string env_bundle;
    std::string profile_bundle;
    bool ok;
  };
  // The last two cases give both sources different bundles. In the fourth the variable holds the
  // right CA and wins over the profile; in the fifth it holds the wrong one, and the call must
  // fail although the profile names the right one, so the two are not merged.
  const std::vector<Case> cases = {
      {"system store only", "", "", false},
      {"environment", bundle, "", true},
      {"profile", "", bundle, true},
      {"environment first", bundle, other, true},
      {"only the bundle is trusted", other, bundle, false},
  };
  ScopedRetryWait wait([](std::chrono::milliseconds) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written anew for each case under the same name. The parentheses around the
    // conditional are needed because + binds tighter than ?:.
    const std::string config_file = dir.Write(
        "config",
        "[default]\n" + (c.profile_bundle.empty() ? "" : "ca_bundle = " + c.profile_bundle + "\n"));
    ScopedAwsEnv env({{"AWS_ACCESS_KEY_ID", "AKIDLOOPBACK"},
                      {"AWS_SECRET_ACCESS_KEY", "loopback-secret"},
                      {"AWS_CONFIG_FILE", config_file},
                      {"AWS_ENDPOINT_URL_EC2", "https://127.0.0.1:" + std::to_string(ec2.port())}});
    // Left unset when empty, so that the profile cases run without the variable and not with a
    // blank value.
    if (!c.env_bundle.empty()) env.Set("AWS_CA_BUNDLE", c.env_bundle);
    const platform::Result<Config> config = LoadDefaultConfig("eu-west-1");
    ASSERT_TRUE(config.ok()) << config.error();
    const auto r = Ec2Client(*config).DescribeVpnConnections({});
    EXPECT_EQ(r.ok(), c.ok) << r.error();
  }
}

TEST(AwsLoopback, UnreachableAndSilentEndpointsEndTheCall) {
  testing_support::SilentListener silent;
  ScopedAwsEnv env(
      {{"AWS_ACCESS_KEY_ID", "AKIDLOOPBACK"}, {"AWS_SECRET_ACCESS_KEY", "loopback-secret"}});
  ScopedRetryWait wait([](std::chrono::milliseconds) {});
  Config config;
  config.region = "eu-west-1";
  {
    // Nothing is expected to listen on port 1, so each attempt fails at connecting. The error must
    // report all 3 attempts. The Config was made before this variable was set, so the endpoint has
    // to be looked up afterwards.
    env.Set("AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:1");
    const auto r = Ec2Client(config).DescribeVpnConnections({});
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.error(),
                HasSubstr("exceeded maximum number of attempts, 3, request send failed"));
  }
  {
    env.Set("AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:" + std::to_string(silent.port()));
    CallOptions options;
    // The listener never answers, so this bound of 600 ms is what ends the call. CallApi is used
    // directly because it takes the options.
    options.call_timeout = std::chrono::milliseconds(600);
    const ApiRequest request{"DescribeVpnConnections", {}, "Action=DescribeVpnConnections"};
    const platform::Result<std::string> r = CallApi(
        config, Service{"EC2", "EC2", "ec2", "ec2"}, request,
        [](const HttpResponse&) { return ApiError{}; }, options);
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("operation error EC2: DescribeVpnConnections, "));
  }
}

// A run's deadline ends the call, its retries, the waits between them and a credential process,
// however long the call's own bound: the error is the one a call past its own bound gives, and
// the run counts as timed out.
TEST(AwsLoopback, TheRunsDeadlineEndsTheCallWithItsRetriesAndCredentials) {
  const testing_support::SilentListener silent;
  TempDir dir;
  // The shell starts a child and waits for it. The child inherits the shell's output, so stopping
  // the shell alone would leave a process holding that output open for up to 600 seconds.
  const std::string hang = dir.Write("hang", "#!/bin/sh\nsleep 600 &\nwait\n", true);
  const std::string config_file =
      dir.Write("config", "[profile ops]\ncredential_process = " + hang + "\n");
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // the end of the call's error
  };
  // The first case has keys and hangs on the request. The second has none, so the call must first
  // run the profile's process and hangs there. The 30000 ms in the first error is the call's own
  // bound, though the run's deadline of 2 seconds is what ends it.
  const std::vector<Case> cases = {
      {"endpoint that never answers",
       {{"AWS_ACCESS_KEY_ID", "AKIDLOOPBACK"},
        {"AWS_SECRET_ACCESS_KEY", "loopback-secret"},
        {"AWS_ENDPOINT_URL_EC2", silent_url}},
       "the call took longer than 30000 ms, request send failed, Operation timed out after"},
      {"credential process that never ends",
       {{"AWS_CONFIG_FILE", config_file},
        {"AWS_PROFILE", "ops"},
        {"AWS_ENDPOINT_URL_EC2", silent_url}},
       "get credentials: credential_process of profile ops: did not finish in time and was "
       "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env(c.env);
    // Loading happens outside the deadline and must succeed in both cases, so the credential
    // process may not fail it; its error has to come from the call.
    const platform::Result<Config> config = LoadDefaultConfig("eu-west-1");
    ASSERT_TRUE(config.ok()) << config.error();
    // A placeholder error, so that if the call never ran the text checks below fail on "not run".
    platform::Result<DescribeVpnConnectionsOutput> got = platform::Error{"not run"};
    bool expired = false;
    // A run with `timeout: 2`: it must be over well before the call's own 30 s.
    EXPECT_TRUE(testing_support::EndsWithin(std::chrono::seconds(7), [&] {
      // The 7 second limit sits between this deadline of 2 seconds and the call's 30, so ending in
      // time proves that the deadline did it, with 5 seconds to spare for a slow machine.
      const ScopedCommandDeadline deadline(std::chrono::steady_clock::now() +
                                           std::chrono::seconds(2));
      got = Ec2Client(*config).DescribeVpnConnections({});
      // Read here because the deadline object is gone once the lambda returns.
      expired = deadline.Expired();
    }));
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), HasSubstr("operation error EC2: DescribeVpnConnections, "));
    EXPECT_THAT(got.error(), HasSubstr(c.error));
    EXPECT_TRUE(expired);
  }
}

}  // namespace
}  // namespace helpers::aws
