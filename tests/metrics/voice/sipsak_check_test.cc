/*
 * Drives the sipsak check through a table of scripted command results and compares what it runs,
 * exports and logs. A row supplies the server name, the metadata answer and the sipsak answer; the
 * check turns these into one shell line, one gauge value and one log entry. The check is handed no
 * runner or log sink, so both fakes have to be in scope before Init and Run.
 */
#include "metrics/voice/sipsak_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::ElementsAre;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;

constexpr char kOk[] =
    "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 10.0.0.5:5060\nServer: kamailio\nContent-Length: 0\n";

TEST(SipsakCheck, BuildsTargetAndReadsTheAnswer) {
  struct Case {
    std::string name;
    std::string remoteserver;                        // empty: key absent
    std::optional<helpers::CommandResult> metadata;  // unset: not asked
    std::string line;
    helpers::CommandResult answer;
    // Expected server-url in the error entry. It is the bare target without the shell quotes that
    // line carries, and empty when no address could be built.
    std::string target;
    double up;
  };
  const std::vector<Case> cases = {
      {"named-host", "sip.example.net", std::nullopt,
       "/usr/bin/sipsak -H localhost -v -s sip:sip.example.net:5060", Output(kOk),
       "sip:sip.example.net:5060", 1},
      {"secondary", "opensips-secondary", Output("10.20.30.40\n"),
       "/usr/bin/sipsak -H localhost -v -s 'sip:10.20.30.142:5060'", Output(kOk),
       "sip:10.20.30.142:5060", 1},
      {"primary", "opensips-primary", Output("10.20.30.40\n"),
       "/usr/bin/sipsak -H localhost -v -s 'sip:10.20.30.141:5060'", Output(kOk),
       "sip:10.20.30.141:5060", 1},
      {"redirect", "sip.example.net", std::nullopt,
       "/usr/bin/sipsak -H localhost -v -s sip:sip.example.net:5060",
       Output("SIP/2.0 302 Moved Temporarily\n"), "sip:sip.example.net:5060", 0},
      {"no-answer", "sip.example.net", std::nullopt,
       "/usr/bin/sipsak -H localhost -v -s sip:sip.example.net:5060", ExitStatus(3),
       "sip:sip.example.net:5060", 0},
      {"metadata-down", "opensips-primary", ExitStatus(2), "/usr/bin/sipsak -H localhost -v -s ",
       ExitStatus(2), "", 0},
      {"address-too-short", "opensips-primary", Output("10.20\n"),
       "/usr/bin/sipsak -H localhost -v -s ", ExitStatus(2), "", 0},
      // Metadata text is outside input: it stays one word whatever it holds.
      {"address-hostile", "opensips-secondary", Output("10.20.3$(reboot).40\n"),
       "/usr/bin/sipsak -H localhost -v -s 'sip:10.20.3$(reboot).142:5060'", Output(""),
       "sip:10.20.3$(reboot).142:5060", 0},
      {"no-server", "", std::nullopt, "/usr/bin/sipsak -H localhost -v -s sip::5060", ExitStatus(2),
       "sip::5060", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    if (c.metadata) runner.On({"ec2metadata", "--local-ipv4"}, *c.metadata);
    runner.OnShell(c.line, c.answer);
    LogCapture logs;
    const std::string params = c.remoteserver.empty()
                                   ? "{component: sbc}"
                                   : "{remoteserver: '" + c.remoteserver + "', component: sbc}";
    auto check = metrics::NewSipsakCheck(MakeTest(c.name, "sipsak_check", params));
    check->Init("voice", "korrin_exporter");
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAre(c.line));
    // The metadata lookup is an argument-vector call, so it counts here but does not show up in
    // ShellLines(): two calls with it, one without.
    EXPECT_EQ(runner.Calls().size(), c.metadata ? 2u : 1u);
    EXPECT_EQ(GaugeValue(*check, "sipsak_up", {c.name, "sipsak_check", c.remoteserver, "sbc"}),
              c.up);
    const auto failure = logs.Find("sipsak_check status");
    ASSERT_TRUE(failure.has_value());
    if (c.up == 0) {
      EXPECT_EQ(failure->level, Level::kError);
      // The whole map is compared, so a field added to the error entry has to be added here as
      // well.
      EXPECT_EQ(failure->fields,
                (std::map<std::string, std::string>{
                    {"name", c.name}, {"server-url", c.target}, {"sipsak_up", "0"}}));
    } else {
      EXPECT_EQ(failure->level, Level::kDebug);  // only the debug entry was written
      EXPECT_EQ(failure->fields.at("sipsak_up"), "1");
    }
  }
}

}  // namespace
