/*
 * Checks the helpers that learn about the host by running commands, and the number parsers that
 * read such output. The first tests start real processes, to pin which exit statuses count as
 * failure. The later ones create a FakeCommandRunner, which answers the commands the helpers run
 * for as long as it lives, so the scripted command lines must match exactly. LogCapture collects
 * the errors, because several helpers report a failure only through the log and a fallback value.
 */
#include "helpers/host_facts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/process/command_runner.h"
#include "support/fakes.h"

namespace helpers {
namespace {

using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::LogCapture;
using testing_support::NotStarted;
using testing_support::Output;

// The real runner against a real /bin/sh: only a normal exit above 1 fails.
TEST(ExecuteBashCommand, ExitStatusRule) {
  LogCapture logs;
  // grep exits with 1 when an existing file has no match but with 2 when the file is missing. The
  // empty file provides the first case, which must still count as success.
  const std::string empty = std::filesystem::temp_directory_path() / "korrin-empty-file";
  std::ofstream(empty).close();
  struct Case {
    std::string line;
    bool ok;
    std::string output;
    size_t errors;
  };
  // A pipeline has the status of its last command, so "false | true" ends with 0 and "true |
  // false" with 1, and both pass. A shell killed by a signal has no exit status to judge, so it
  // passes too and keeps its output.
  const Case cases[] = {
      {"printf 'a\\nb\\n'", true, "a\nb\n", 0},
      {"grep x /nonexistent/korrin-file", false, "", 1},
      {"grep x " + empty, true, "", 0},
      {"echo partial; exit 1", true, "partial\n", 0},
      {"false | true", true, "", 0},
      {"true | false", true, "", 0},
      {"echo before; kill -9 $$", true, "before\n", 0},
      {"exit 3", false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The capture spans the whole loop, so each case is judged by the increase in the count.
    const size_t before = logs.Count("Unable to execute command");
    const CommandOutcome r = ExecuteBashCommand(c.line);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(logs.Count("Unable to execute command") - before, c.errors);
  }
  // Two cases log this message, the missing file and "exit 3"; the fields expected below are those
  // of the earlier one.
  const auto entry = logs.Find("Unable to execute command");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fields.at("exitCode"), "2");
  EXPECT_EQ(entry->fields.at("command"), "grep x /nonexistent/korrin-file");
  std::filesystem::remove(empty);
}

TEST(ExecuteCommand, RunsWithoutShellAndMarksFailure) {
  LogCapture logs;
  // With no shell in between, "a b" stays one argument and $HOME is not expanded.
  EXPECT_EQ(ExecuteCommand("echo", {"a b", "$HOME"}).output, "a b $HOME\n");
  const CommandOutcome missing = ExecuteCommand("korrin-no-such-program", {"x"});
  EXPECT_TRUE(missing.ok);  // a program that cannot start counts as success with no output
  EXPECT_EQ(missing.output, "");
  const CommandOutcome failed = ExecuteCommand("sh", {"-c", "exit 4"});
  EXPECT_FALSE(failed.ok);
  // A failure here yields the word "error" as output, unlike ExecuteBashCommand, which leaves it
  // empty.
  EXPECT_EQ(failed.output, "error");
  EXPECT_EQ(logs.Find("Unable to execute command")->fields.at("command"), "sh");
}

TEST(ProcessRunner, StandardInputIsEmptyAndStandardErrorDiscarded) {
  ProcessRunner runner;
  // cat returns at once only because standard input is already at its end; with an inherited
  // terminal it would wait for typing.
  const CommandResult r = runner.Run({"/bin/sh", "-c", "cat; echo err >&2; echo out"});
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.exit_status, 0);
  const CommandResult sig = runner.Run({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_FALSE(sig.exited);
  EXPECT_FALSE(sig.FailedByExitStatus());
  EXPECT_EQ(sig.ErrorText(), "signal: terminated");
  EXPECT_FALSE(runner.Run({"/nonexistent/prog"}).started);
}

TEST(QueryPillarValue, ParsesRawOutput) {
  const std::string cmd = "salt-call --out raw -l quiet pillar.get region";
  struct Case {
    std::string name;
    helpers::CommandResult result;
    std::string want;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"value", Output("{'local': 'eu-west-1'}\n"), "eu-west-1", {}},
      {"empty value", Output("{'local': ''}\n"), "", {}},
      {"empty output", Output(""), "", {"Pillar file does not contain attribute : region"}},
      {"no colon", Output("garbage\n"), "", {"Pillar file does not contain attribute : region"}},
      {"colon in value", Output("{'local': 'http://x'}\n"), "http", {}},
      {"salt-call fails",
       ExitStatus(2),
       "error",
       {"Unable to execute command", "salt-call API failed while querying attribute : region"}},
      {"salt-call missing", NotStarted(), "", {"Pillar file does not contain attribute : region"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    runner.OnShell(cmd, c.result);
    LogCapture logs;
    EXPECT_EQ(QueryPillarValue("region"), c.want);
    EXPECT_EQ(logs.Messages(Level::kError), c.errors);
    EXPECT_EQ(runner.ShellLines(), std::vector<std::string>{cmd});
  }
}

TEST(GetOpensipsMasterIP, AsksTheFirstBalancerForItsRole) {
  // The pillar gives the network prefix 10.1.2, to which .141 is added for the first balancer.
  const std::string remote =
      "salt -S '10.1.2.141' cmd.run 'cat /opt/korrin/run/keepalived.status' | tail -n 1 | awk "
      "'{print ($1)}'";
  struct Case {
    std::string answer;
    std::string want;
  };
  // The answer must be exactly MASTER once its newline is gone: a trailing space is enough to
  // select .142. An empty answer gives no address at all rather than the second balancer.
  for (const Case& c : {Case{"MASTER\n", "10.1.2.141"}, Case{"MASTER \n", "10.1.2.142"},
                        Case{"BACKUP\n", "10.1.2.142"}, Case{"", ""}}) {
    SCOPED_TRACE(c.answer);
    FakeCommandRunner runner;
    runner.OnShell("salt-call --out raw -l quiet pillar.get network",
                   Output("{'local': '10.1.2'}"));
    runner.OnShell(remote, Output(c.answer));
    LogCapture logs;
    EXPECT_EQ(GetOpensipsMasterIP(), c.want);
  }
}

TEST(GetOpensipsMasterIP, PillarTextCannotInjectShell) {
  FakeCommandRunner runner;
  runner.OnShell("salt-call --out raw -l quiet pillar.get network",
                 Output("{'local': '1.2;reboot'}"));
  LogCapture logs;
  GetOpensipsMasterIP();
  ASSERT_EQ(runner.ShellLines().size(), 2u);
  // rfind with position 0 tests for a prefix: the semicolon has to stay inside the single quotes,
  // where the shell does not treat it as a separator.
  EXPECT_EQ(runner.ShellLines()[1].rfind("salt -S '1.2;reboot.141' cmd.run ", 0), 0u);
}

TEST(HostFacts, RoleAndEnvironmentTag) {
  FakeCommandRunner runner;
  runner.OnShell("cat /opt/korrin/run/keepalived.status | tail -n 1 | awk '{print ($1)}'",
                 Output("MASTER\n"));
  runner.OnShell("cat /home/korrin/env_prefix", Output("prod\n"));
  EXPECT_EQ(GetOpensipsRole(), "MASTER");
  EXPECT_EQ(GetEnvironmentTag(), "prod\n");  // kept untrimmed
  // Scripting the same command again replaces its answer. A tag is cut at its first space, which
  // also drops the newline: "prod stage\n" gives "prod", whereas "prod\n" above keeps its newline.
  runner.OnShell("cat /home/korrin/env_prefix", Output("prod stage\n"));
  EXPECT_EQ(GetEnvironmentTag(), "prod");
  runner.OnShell("cat /home/korrin/env_prefix", Output("cat: x: No such file or directory"));
  EXPECT_EQ(GetEnvironmentTag(), "");
}

TEST(GetEC2Metadata, RunsTheToolDirectly) {
  FakeCommandRunner runner;
  LogCapture logs;
  // Scripted as an argument list, not with OnShell, so the test also pins that no shell is used.
  runner.On({"ec2metadata", "--availability-zone"}, Output("eu-west-1a\n"));
  const platform::Result<std::string> zone = GetEC2Metadata("--availability-zone");
  ASSERT_TRUE(zone.ok()) << zone.error();
  EXPECT_EQ(*zone, "eu-west-1a\n");
  runner.On({"ec2metadata", "--local-ipv4"}, ExitStatus(2));
  const platform::Result<std::string> failed = GetEC2Metadata("--local-ipv4");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "exit status 2");
  EXPECT_EQ(logs.Find("Unable to execute ec2metadata command")->fields.at("command"),
            "--local-ipv4");
}

TEST(Numbers, GetIntGetFloatRoundUp) {
  LogCapture logs;
  // A leading plus is accepted but a leading space is not. 9223372036854775808 is one more than a
  // signed 64-bit integer holds. Both refusals give 0 and an error in the log.
  EXPECT_EQ(GetInt("-42"), -42);
  EXPECT_EQ(GetInt("+7"), 7);
  EXPECT_EQ(GetInt(" 5"), 0);
  EXPECT_EQ(GetInt("9223372036854775808"), 0);
  EXPECT_EQ(
      logs.Messages(Level::kError),
      (std::vector<std::string>{
          "Error converting string to integer strconv.ParseInt: parsing \" 5\": invalid syntax",
          "Error converting string to integer strconv.ParseInt: parsing \"9223372036854775808\": "
          "value out of range"}));
  // Values are parsed in single precision and then widened, hence 12.3 becomes 12.300000190734863.
  // For the same reason 1e39 is out of range: it fits a double but exceeds the largest float,
  // about 3.4e38.
  EXPECT_EQ(GetFloat("75.5"), 75.5);
  EXPECT_EQ(GetFloat("12.3"), 12.300000190734863);
  EXPECT_EQ(GetFloat("0.1"), 0.10000000149011612);
  EXPECT_EQ(GetFloat("1e3"), 1000);
  EXPECT_EQ(GetFloat(".5"), 0.5);
  EXPECT_EQ(GetFloat("1.5\n"), 0);
  EXPECT_EQ(GetFloat("1e39"), 0);
  EXPECT_EQ(GetFloat("abc"), 0);
  EXPECT_EQ(logs.Count("Error converting string to float strconv.ParseFloat: parsing \"1e39\": "
                       "value out of range"),
            1u);
  // Rounding goes towards positive infinity, not away from zero: 123.1 hundredths become 124, but
  // -123.9 become -123. A value already on a step stays put.
  EXPECT_EQ(RoundUpFloat(1.231, 2), 1.24);
  EXPECT_EQ(RoundUpFloat(-1.239, 2), -1.23);
  EXPECT_EQ(RoundUpFloat(2.0, 2), 2.0);
  EXPECT_EQ(RoundUpFloat(0.001, 2), 0.01);
}

}  // namespace
}  // namespace helpers
