// The scripted runner the check tests lean on: a strict one must turn every command a case did
// not script, and every scripted command no run asked for, into a failure naming it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/process/command_runner.h"
#include "support/fakes.h"

namespace {

using testing_support::FakeCommandRunner;
using testing_support::Output;

void RunUnscripted(FakeCommandRunner::Mode mode) {
  FakeCommandRunner runner(mode);
  runner.On({"pgrep", "nginx"}, Output("1\n"));
  EXPECT_EQ(helpers::Runner().Run({"pgrep", "nginx"}).output, "1\n");
  EXPECT_FALSE(helpers::Runner().Run({"/bin/sh", "-c", "df -h | wc -l"}).started);
}

void LeaveScriptedUnasked() {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.On({"pgrep", "nginx"}, Output("1\n"));
  runner.OnShell("head -1 /tmp/ipsecstatus", Output("0\n"));
  helpers::Runner().Run({"pgrep", "nginx"});
}

void AskAgainAfterRescripting() {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.On({"pgrep", "nginx"}, Output("1\n"));
  helpers::Runner().Run({"pgrep", "nginx"});
  runner.On({"pgrep", "nginx"}, Output(""));
}

TEST(FakeCommandRunner, LenientRunnerAnswersUnscriptedCommandsAsNotStarted) {
  RunUnscripted(FakeCommandRunner::kLenient);
}

TEST(FakeCommandRunner, StrictRunnerFailsOnAnUnscriptedCommand) {
  EXPECT_NONFATAL_FAILURE(RunUnscripted(FakeCommandRunner::kStrict),
                          "command no case scripted: /bin/sh -c df -h | wc -l");
}

TEST(FakeCommandRunner, StrictRunnerNamesScriptedCommandsNoRunAskedFor) {
  EXPECT_NONFATAL_FAILURE(LeaveScriptedUnasked(),
                          "scripted command never run: /bin/sh -c head -1 /tmp/ipsecstatus");
  EXPECT_NONFATAL_FAILURE(AskAgainAfterRescripting(), "scripted command never run: pgrep nginx");
}

}  // namespace
