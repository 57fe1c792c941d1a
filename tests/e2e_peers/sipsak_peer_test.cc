// sipsak_check against a minimal kamailio started here, answering OPTIONS on a loopback address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_peers/peers.h"
#include "metrics/voice/sipsak_check.h"
#include "support/fakes.h"

namespace {

using testing::ElementsAre;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;

std::string ModulesDir() {
  for (const char* d : {"/usr/lib/x86_64-linux-gnu/kamailio/modules", "/usr/lib/kamailio/modules",
                        "/usr/lib64/kamailio/modules"}) {
    if (std::filesystem::exists(std::string(d) + "/sl.so")) return d;
  }
  return "";
}

// The sl module is enough because the route only sends stateless replies. The exit keeps an
// OPTIONS request from reaching the 404 line as well.
std::string Config(const std::string& address) {
  return "#!KAMAILIO\n"
         "debug=0\nlog_stderror=yes\nchildren=1\n"
         "listen=udp:" +
         address +
         ":5060\n"
         "loadmodule \"sl.so\"\n"
         "request_route {\n"
         "  if (method==\"OPTIONS\") { sl_send_reply(\"200\", \"OK\"); exit; }\n"
         "  sl_send_reply(\"404\", \"Not here\");\n"
         "}\n";
}

// Looks for the status line in the output, so a reply such as 404 counts as not ready.
bool Answers(const std::string& address) {
  const helpers::CommandResult r = helpers::ProcessRunner().Run(
      {"/usr/bin/sipsak", "-H", "localhost", "-v", "-s", "sip:" + address + ":5060"});
  return r.output.find("SIP/2.0 200 OK") != std::string::npos;
}

TEST(SipsakPeer, ReachesTheBalancerByAddressAndByReservedName) {
  const std::string modules = ModulesDir();
  if (modules.empty()) GTEST_SKIP() << "kamailio's sl module is not installed";
  peers::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Balancers sit at host 142 of the /24 for the reserved name "opensips-secondary".
  const auto address = peers::FreeLoopbackAddress(5060, 142);
  if (!address) GTEST_SKIP() << "no loopback address with port 5060 free";
  peers::WriteFile(dir.path() / "kamailio.cfg", Config(*address));
  // -DD keeps kamailio from daemonizing, so it stays in the process group that Server signals; -E
  // logs to standard error, which Server sends to kamailio.log.
  peers::Server kamailio(
      {"kamailio", "-f", (dir.path() / "kamailio.cfg").string(), "-DD", "-E", "-Y",
       dir.path().string(), "-P", (dir.path() / "kamailio.pid").string(), "-L", modules},
      dir.path() / "kamailio.log");
  if (!kamailio.WaitUntil([&] { return Answers(*address); })) {
    GTEST_SKIP() << "kamailio did not come up on " << *address << ":5060";
  }
  const std::string subnet = address->substr(0, address->rfind('.'));
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directory(bin);
  peers::WriteFakeEc2Metadata(bin, subnet + ".40");
  peers::PathPrefix path(bin);
  peers::RecordingRunner runner;
  LogCapture logs;

  auto direct = metrics::NewSipsakCheck(
      MakeTest("peer-direct", "sipsak_check", "{remoteserver: '" + *address + "', component: lb}"));
  direct->Init("voice", "korrin_exporter");
  direct->Run({});
  auto reserved = metrics::NewSipsakCheck(MakeTest(
      "peer-reserved", "sipsak_check", "{remoteserver: opensips-secondary, component: lb}"));
  reserved->Init("voice", "korrin_exporter");
  reserved->Run({});
  // ElementsAre demands exactly these two shell lines in this order; the address is quoted only
  // when it came from the reserved name.
  EXPECT_THAT(runner.ShellLines(),
              ElementsAre("/usr/bin/sipsak -H localhost -v -s sip:" + *address + ":5060",
                          "/usr/bin/sipsak -H localhost -v -s 'sip:" + *address + ":5060'"));
  EXPECT_EQ(GaugeValue(*direct, "sipsak_up", {"peer-direct", "sipsak_check", *address, "lb"}), 1);
  // The label keeps the configured name, not the address it resolved to.
  EXPECT_EQ(GaugeValue(*reserved, "sipsak_up",
                       {"peer-reserved", "sipsak_check", "opensips-secondary", "lb"}),
            1);

  kamailio.Stop();
  direct->Run({});
  EXPECT_EQ(GaugeValue(*direct, "sipsak_up", {"peer-direct", "sipsak_check", *address, "lb"}), 0);
}

}  // namespace
