// The real binary runs an aws_vpn_status test against a loopback fake of EC2 reached through
// AWS_ENDPOINT_URL_EC2. The fake and the exporter share a private network namespace: a thread of
// this test enters it, starts the fake there and runs the exporter (in a private mount namespace
// as well, for its own /run/syslog and /home/korrin) from that thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/process/command_runner.h"
#include "support/aws_fakes.h"
#include "support/e2e_sandbox.h"
#include "support/test_http_server.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RecordedRequest;
using testing_support::TestHttpServer;

constexpr char kKey[] = "AKIDE2EKORRIN00001";
constexpr char kSecret[] = "e2eSecret/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kToken[] = "e2eSessionToken//////////wEXAMPLEtc764bNrC9SAPB==";

class AwsE2E : public testing_support::E2ESandbox {
 protected:
  // Runs fn on a new thread inside a fresh network namespace whose loopback is up.
  static bool InPrivateNetwork(const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      if (::unshare(CLONE_NEWNET) != 0) return;
      helpers::ProcessRunner runner;
      if (runner.Run({"ip", "link", "set", "lo", "up"}).exit_status != 0) return;
      entered = true;
      fn();
    });
    t.join();
    return entered;
  }
};

TEST_F(AwsE2E, VpnTunnelsFromAFakeEc2ThroughTheEndpointVariable) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for private namespaces";
  CaptureSyslog();
  fs::create_directories(dir_ + "/bin");
  Write("bin/salt-call",
        "#!/bin/sh\ncase \"$6\" in\n  aws_managed_vpn) echo \"{'local': 'true'}\";;\n"
        "  *) echo \"{'local': ''}\";;\nesac\n",
        true);
  Write("bin/ec2metadata", "#!/bin/sh\n[ \"$1\" = --availability-zone ] && echo eu-west-1b\n",
        true);
  const std::string config = Write("config.yaml", R"(subsystem: e2e
debug: true
metrics:
  - name: site-vpn
    type: aws_vpn_status
    freq: 1
    params: {component: network}
)");

  std::vector<RecordedRequest> requests;
  const bool entered = InPrivateNetwork([&] {
    TestHttpServer ec2;
    ec2.On("POST", "/",
           {200,
            {{"Content-Type", "text/xml;charset=UTF-8"}},
            testing_support::AwsFixture("ec2-describe-vpn-connections-both-up.xml"),
            false});
    RunInNamespace({
        .args = "-c " + config,
        .prefix = "env -i PATH='" + dir_ + "/bin:/usr/bin:/bin' HOME=/nonexistent" +
                  " AWS_ENDPOINT_URL_EC2=" + ec2.BaseUrl() + " AWS_ACCESS_KEY_ID=" + kKey +
                  " AWS_SECRET_ACCESS_KEY='" + kSecret + "' AWS_SESSION_TOKEN='" + kToken +
                  "' AWS_EC2_METADATA_DISABLED=true",
        .before = "mount -t tmpfs tmpfs /home && mkdir -p /home/korrin && "
                  "printf prod-e2e > /home/korrin/env_prefix\n",
        .ready = "wait_for korrin_exporter_tunnel2_bgp_routes",
        .syslog = Syslog::kCaptured,
        .private_network = false,
    });
    requests = ec2.Requests();
  });
  ASSERT_TRUE(entered);

  const std::string scrape = Read("scrape.txt");
  const std::string labels =
      "{component=\"network\",metric_name=\"site-vpn\",metric_type=\"aws_vpn_status\","
      "subsystem=\"e2e\"} ";
  EXPECT_NE(scrape.find("korrin_exporter_tunnel1_state" + labels + "1\n"), std::string::npos)
      << scrape << Read("stderr");
  EXPECT_NE(scrape.find("korrin_exporter_tunnel2_state" + labels + "1\n"), std::string::npos);
  EXPECT_NE(scrape.find("korrin_exporter_tunnel1_bgp_routes" + labels + "12\n"), std::string::npos);
  EXPECT_NE(scrape.find("korrin_exporter_tunnel2_bgp_routes" + labels + "0\n"), std::string::npos);

  // Debug entries of the run reach syslog; none of them, nor standard error, shows a credential.
  bool saw_found = false;
  std::string all = Read("stderr") + Read("stdout");
  for (const std::string& f : SyslogFrames()) {
    all += f;
    if (f.find("msg=\"Found 1 VPN connection(s) in eu-west-1\"") != std::string::npos) {
      saw_found = true;
    }
  }
  EXPECT_TRUE(saw_found) << all;
  for (const char* secret : {kKey, kSecret, kToken}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }

  ASSERT_FALSE(requests.empty());
  const RecordedRequest& r = requests.front();
  EXPECT_EQ(r.body,
            "Action=DescribeVpnConnections&Version=2016-11-15&Filter.1.Name=tag%3AName&"
            "Filter.1.Value.1=prod-e2e-vpn-1");
  EXPECT_EQ(r.Header("x-amz-security-token"), kToken);
  EXPECT_EQ(
      r.Header("authorization").find(std::string("AWS4-HMAC-SHA256 Credential=") + kKey + "/"), 0u);
  EXPECT_NE(r.Header("authorization").find("/eu-west-1/ec2/aws4_request"), std::string::npos);
}

}  // namespace
