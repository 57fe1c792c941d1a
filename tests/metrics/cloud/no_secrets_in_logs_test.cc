// Whatever path a cloud check takes, no log line shows the keys or tokens it signed with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "metrics/cloud/aws_dx_status.h"
#include "metrics/cloud/aws_vpn_status.h"
#include "metrics/cloud/vpcpeer_status.h"

namespace metrics {
namespace {

using testing_support::AwsFixture;
using testing_support::FakeCommandRunner;
using testing_support::FakeHttpClient;
using testing_support::HttpAnswer;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::ScopedAwsEnv;

// Runs the three cloud checks over 2 credential sources times 3 kinds of AWS answer, 6 rounds in
// all, and searches the log lines of each round for every secret.
TEST(CloudChecks, NoCredentialReachesALogLine) {
  // The first three are the environment keys, the last three those the fake metadata service hands
  // out, and all six are searched for in both modes. A new credential in the handler below has to
  // be added here too, or a line showing it would go unnoticed.
  const std::vector<std::string> secrets = {testing_support::kTestAccessKey,
                                            testing_support::kTestSecretKey,
                                            testing_support::kTestSessionToken,
                                            "imds-secret-key",
                                            "imds-session-token",
                                            "AKIDFROMIMDS"};
  struct Answer {
    long status;  // NOLINT(google-runtime-int)
    std::string ec2_vpn, ec2_peering, dx;
  };
  // A 200 with data, a 401 refusal and a 200 whose body cannot be parsed, so that the log lines of
  // all three outcomes get searched.
  const std::vector<Answer> answers = {
      {200, AwsFixture("ec2-describe-vpn-connections-one-down.xml"),
       AwsFixture("ec2-describe-vpc-peering-connections-pending.xml"),
       AwsFixture("directconnect-describe-virtual-interfaces-all-down.json")},
      {401, AwsFixture("ec2-error-auth-failure.xml"), AwsFixture("ec2-error-auth-failure.xml"),
       AwsFixture("directconnect-error-access-denied.json")},
      {200, "<garbage", "<garbage", "garbage"},
  };
  for (const bool from_metadata : {false, true}) {
    for (const Answer& a : answers) {
      SCOPED_TRACE(std::to_string(a.status) + (from_metadata ? " metadata" : " environment"));
      ScopedAwsEnv env(testing_support::TestAwsKeys());
      if (from_metadata) {
        // With the environment keys gone, the credential lookup has to move on to the metadata
        // service.
        for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
          env.Unset(v);
        }
        env.Set("AWS_EC2_METADATA_DISABLED", "false");
        // The handler below matches this same address for the token request, so the two must
        // change together.
        env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9");
      }
      // Every check reaches its AWS call: between them the three ask for all of this.
      FakeCommandRunner runner(FakeCommandRunner::kStrict);
      testing_support::ScriptPillars(runner, {{"aws_managed_vpn", "true"},
                                              {"directconnect", "True"},
                                              {"directconnect_id", ""},
                                              {"virtual_interface_id", ""},
                                              {"directconnect_id1", "dxcon-b"},
                                              {"virtual_interface_id1", "dxvif-b"},
                                              {"vpc_peering", "True"},
                                              {"aws_region", ""}});
      runner.OnShell(testing_support::kEnvPrefixLine, Output("prod-eu1"));
      runner.OnShell("cat /etc/environment", Output("export RUN_PEERING_MONITOR=true\n"));
      testing_support::ScriptZone(runner, Output("eu-west-1a\n"));
      // Metadata requests are told apart first and answered 200 whatever a.status says, so that
      // the credentials load and the scripted status reaches only the AWS calls.
      FakeHttpClient http([&](const helpers::HttpRequest& r) {
        if (r.url.starts_with("http://127.0.0.1:9/latest/api/token")) {
          return HttpAnswer(200, "imds-session-token");
        }
        // The lookup takes two steps: the bare path gives the role name, and the path with that
        // name gives its keys.
        if (r.url.ends_with("/security-credentials/")) return HttpAnswer(200, "role");
        if (r.url.ends_with("/security-credentials/role")) {
          return HttpAnswer(200, R"({"AccessKeyId": "AKIDFROMIMDS", "SecretAccessKey":
              "imds-secret-key", "Token": "imds-session-token"})");
        }
        if (r.url.find("directconnect") != std::string::npos) return HttpAnswer(a.status, a.dx);
        if (r.body.find("DescribeVpnConnections") != std::string::npos) {
          return HttpAnswer(a.status, a.ec2_vpn);
        }
        return HttpAnswer(a.status, a.ec2_peering);
      });
      // Capturing starts before the checks are built, so lines logged while they start are
      // searched too.
      LogCapture logs;
      for (const char* type : {"aws_vpn_status", "aws_dx_status", "vpcpeer_status"}) {
        auto check = testing_support::StartedCheck(MakeTest(std::string("s-") + type, type, ""));
        check->Run({});
      }
      // Guards against an empty pass: with no requests nothing was signed, and with no log lines
      // the loops below would compare nothing. Three checks making one call each give 3, just over
      // the limit of 2.
      EXPECT_GT(http.Requests().size(), 2u);
      EXPECT_FALSE(logs.Lines().empty());
      for (const std::string& line : logs.Lines()) {
        for (const std::string& s : secrets) {
          EXPECT_EQ(line.find(s), std::string::npos) << line;
        }
      }
    }
  }
}

}  // namespace
}  // namespace metrics
