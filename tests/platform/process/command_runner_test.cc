// The real runner against /bin/sh: deadlines, process groups and shutdown.
#include "platform/process/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/host_facts.h"
#include "platform/log/log.h"
#include "platform/text/format.h"
#include "support/fakes.h"

namespace helpers {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Orphaned grandchildren come back to this process (the host's init may never reap them), so
// that a finished group can be told apart from one with zombies left in it.
class CommandRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Whether no process of the group is left, reaping its orphans; waits at most five seconds.
  static bool GroupGone(pid_t pgid) {
    const auto until = Clock::now() + seconds(5);
    while (Clock::now() < until) {
      while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
      }
      if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  static pid_t FirstLine(const std::string& output) {
    return static_cast<pid_t>(std::stol(output.substr(0, output.find('\n'))));
  }
};

bool SameResult(const CommandResult& a, const CommandResult& b) {
  return a.started == b.started && a.exited == b.exited && a.exit_status == b.exit_status &&
         a.signal == b.signal && a.output == b.output && a.timed_out == b.timed_out;
}

TEST_F(CommandRunnerTest, DeadlineNeverReachedChangesNothing) {
  const std::vector<std::vector<std::string>> commands = {
      {"/bin/sh", "-c", "printf 'a\\nb\\n'"},
      {"/bin/sh", "-c", "echo partial; exit 1"},
      {"/bin/sh", "-c", "exit 3"},
      {"/bin/sh", "-c", "echo before; kill -TERM $$"},
      {"/bin/sh", "-c", "exec 1>&-; sleep 0.2; exit 4"},  // output closed well before the end
      {"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x"},  // past the first megabyte
      {"/nonexistent/prog"},
  };
  ProcessRunner runner;
  for (const auto& argv : commands) {
    SCOPED_TRACE(argv.back());
    const CommandResult plain = runner.Run(argv);
    ScopedCommandDeadline deadline(Clock::now() + seconds(60));
    const CommandResult bounded = runner.Run(argv);
    EXPECT_TRUE(SameResult(plain, bounded));
    EXPECT_FALSE(bounded.timed_out);
    EXPECT_FALSE(deadline.Expired());
  }
  EXPECT_EQ(runner.Run(commands[5]).output, std::string(3000000, 'x'));
  EXPECT_TRUE(RunningCommandGroups().empty());
}

TEST_F(CommandRunnerTest, DeadlineStopsTheWholeGroup) {
  struct Case {
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      // SIGTERM is ignored by the shell and its child: SIGKILL after the grace.
      {"ignores SIGTERM", "trap '' TERM; echo $$; sleep 30; echo never"},
      // The shell is gone at once; its background child holds the pipe open.
      {"background child keeps output open", "sleep 30 & echo $$"},
      {"never ends", "echo $$; while :; do sleep 1; done"},
  };
  ProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCommandDeadline deadline(Clock::now() + milliseconds(300));
    const CommandResult r = runner.Run({"/bin/sh", "-c", c.line});
    EXPECT_TRUE(deadline.Expired());
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.FailedByExitStatus());
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(r.ErrorText(), "signal: killed");
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.find("never"), std::string::npos);
    EXPECT_TRUE(GroupGone(FirstLine(r.output)));
  }
  EXPECT_TRUE(RunningCommandGroups().empty());
}

TEST_F(CommandRunnerTest, WithoutDeadlineABackgroundChildIsReadToTheEnd) {
  ProcessRunner runner;
  const CommandResult r = runner.Run({"/bin/sh", "-c", "(sleep 0.3; echo late) & echo early"});
  EXPECT_EQ(r.output, "early\nlate\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(CommandRunnerTest, PassedDeadlineStartsNothing) {
  ProcessRunner runner;
  ScopedCommandDeadline deadline(Clock::now() - milliseconds(1));
  const CommandResult r = runner.Run({"/bin/sh", "-c", "echo hi"});
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.FailedByExitStatus());
  EXPECT_TRUE(deadline.Expired());
}

// Extra environment reaches the child through the spawn (replacing a variable of the same name)
// and never through its command line.
TEST_F(CommandRunnerTest, ExtraEnvironmentGoesToTheSpawnNotTheCommandLine) {
  ::setenv("KORRIN_RUNNER_KEPT", "kept", 1);
  ::setenv("KORRIN_RUNNER_REPLACED", "old", 1);
  ProcessRunner runner;
  const CommandResult r = runner.RunWithEnvironment(
      {"/bin/sh", "-c",
       "printf '%s|%s|%s|' \"$KORRIN_RUNNER_KEPT\" \"$KORRIN_RUNNER_REPLACED\" "
       "\"$KORRIN_RUNNER_SECRET\"; tr '\\0' ' ' < /proc/$$/cmdline"},
      {"KORRIN_RUNNER_REPLACED=new", "KORRIN_RUNNER_SECRET=s3cr3t value"});
  ::unsetenv("KORRIN_RUNNER_KEPT");
  ::unsetenv("KORRIN_RUNNER_REPLACED");
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output.substr(0, r.output.find("|/bin/sh")), "kept|new|s3cr3t value");
  EXPECT_EQ(r.output.find("s3cr3t", r.output.find("/bin/sh")), std::string::npos) << r.output;
  // Without extra entries the exporter's environment is passed as it is.
  EXPECT_EQ(runner.Run({"/bin/sh", "-c", "printf %s \"$KORRIN_RUNNER_SECRET\""}).output, "");
}

// RunUntil bounds a command by its own time, or by the thread's deadline when that comes first
// (which is then marked expired, as for any command under it).
TEST_F(CommandRunnerTest, RunUntilTakesTheEarlierBound) {
  struct Case {
    std::string name;
    std::optional<milliseconds> thread_deadline;
    milliseconds own_bound;
    bool thread_deadline_expired;
  };
  const std::vector<Case> cases = {
      {"own bound alone", std::nullopt, milliseconds(300), false},
      {"own bound first", seconds(60), milliseconds(300), false},
      {"thread deadline first", milliseconds(300), seconds(60), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedCommandDeadline> outer;
    if (c.thread_deadline) outer.emplace(Clock::now() + *c.thread_deadline);
    const CommandResult r =
        RunUntil(Clock::now() + c.own_bound, {"/bin/sh", "-c", "echo $$; exec sleep 30"}, {"X=1"});
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(GroupGone(FirstLine(r.output)));
    if (outer) {
      EXPECT_EQ(outer->Expired(), c.thread_deadline_expired);
    }
    EXPECT_EQ(ScopedCommandDeadline::Current(), outer ? &*outer : nullptr);
  }
}

// A stopped command takes the callers' failure path.
TEST_F(CommandRunnerTest, StoppedCommandIsAFailureForExecuteBashCommand) {
  testing_support::LogCapture logs;
  ScopedCommandDeadline deadline(Clock::now() + milliseconds(200));
  const CommandOutcome r = ExecuteBashCommand("echo partial; sleep 30");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "");
  const auto entry = logs.Find("Unable to execute command");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fields.at("exitCode"), "-1");
}

TEST_F(CommandRunnerTest, TerminateRunningCommandsLeavesNoProcessBehind) {
  for (const bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "under a deadline" : "no deadline");
    auto run = std::async(std::launch::async, [with_deadline] {
      std::optional<ScopedCommandDeadline> deadline;
      if (with_deadline) deadline.emplace(Clock::now() + seconds(60));
      return ProcessRunner().Run({"/bin/sh", "-c", "sleep 30 & sleep 30; echo never"});
    });
    std::vector<int> groups;
    for (int i = 0; i < 500 && groups.empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      groups = RunningCommandGroups();
    }
    ASSERT_EQ(groups.size(), 1U);
    std::this_thread::sleep_for(milliseconds(100));  // the shell has started both sleeps
    TerminateRunningCommands();
    if (run.wait_for(seconds(10)) != std::future_status::ready) ::kill(-groups[0], SIGKILL);
    const CommandResult r = run.get();
    EXPECT_FALSE(r.exited);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(GroupGone(groups[0]));
    EXPECT_TRUE(RunningCommandGroups().empty());
  }
}

// Holds the soft descriptor limit at the lowest free descriptor plus `spare` while alive: the
// next `spare` descriptors open, the one after fails with EMFILE.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest, 0);
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest) + static_cast<rlim_t>(spare);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// The exporter out of descriptors fails the command as one that cannot be started, and says
// why, naming the test; a program that is missing stays the check's own to report.
TEST_F(CommandRunnerTest, CommandTheExporterCannotStartIsLogged) {
  struct Case {
    std::string what;
    std::optional<int> spare;  // descriptors left under the limit; none: no limit
    std::vector<std::string> argv;
    std::string err;  // "": no entry
  };
  const std::vector<Case> cases = {
      {"no descriptor for the pipe", 0, {"/bin/echo", "x"}, ErrnoText(EMFILE)},
      {"program missing", std::nullopt, {"/nonexistent/korrin-tool"}, ""},
  };
  ASSERT_TRUE(ProcessRunner().Run({"/bin/true"}).started);  // everything read once is read
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "unstartable-" + std::to_string(n++);
    const std::string type = "script_check";
    testing_support::LogCapture logs;
    CommandResult result;
    {
      const ScopedCommandOwner owner(name, type);
      std::optional<DescriptorLimit> limit;
      if (c.spare) limit.emplace(*c.spare);
      result = ProcessRunner().Run(c.argv);
    }
    // What the check sees is any command that cannot be started.
    EXPECT_TRUE(SameResult(result, testing_support::NotStarted()));
    EXPECT_EQ(result.ErrorText(), "executable file not found");
    const auto entry = logs.Find("Unable to start command");
    EXPECT_EQ(logs.Count("Unable to start command"), c.err.empty() ? 0U : 1U);
    if (!entry || c.err.empty()) continue;
    EXPECT_EQ(entry->level, Level::kError);
    const std::map<std::string, std::string> want = {
        {"name", name}, {"type", type}, {"err", c.err}};
    EXPECT_EQ(entry->fields, want);
  }
}

// With no process to spare the spawn itself fails (EAGAIN). Run in a child whose user is not
// root, whom the process limit does not bind; its exit status says what it found.
TEST_F(CommandRunnerTest, NoProcessToSpareIsLogged) {
  ASSERT_TRUE(ProcessRunner().Run({"/bin/true"}).started);
  const auto starved = [] {
    const std::string name = "no-process";
    const std::string type = "script_check";
    testing_support::LogCapture logs;
    CommandResult result;
    {
      const ScopedCommandOwner owner(name, type);
      if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::_Exit(2);
      const rlimit none{0, 0};
      if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
      result = ProcessRunner().Run({"/bin/echo", "x"});
    }
    if (!SameResult(result, testing_support::NotStarted())) std::_Exit(4);
    const std::vector<std::string> lines = logs.Lines();
    const std::string want = "level=error msg=\"Unable to start command\" err=\"" +
                             ErrnoText(EAGAIN) + "\" name=" + name + " type=" + type + "\n";
    if (lines != std::vector<std::string>{want}) {
      for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
      std::_Exit(5);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(starved(), ::testing::ExitedWithCode(0), "");
}

// A host out of processes fails every run of every command test: one entry per test and
// interval, and one for commands started outside any test's run.
TEST_F(CommandRunnerTest, CommandsThatCannotStartAreLoggedOncePerTest) {
  ASSERT_TRUE(ProcessRunner().Run({"/bin/true"}).started);
  const std::string type = "script_check";
  const std::vector<std::string> owners = {"starved-a", "starved-a", "starved-b", "starved-a",
                                           "",          "starved-b", ""};
  testing_support::LogCapture logs;
  {
    const DescriptorLimit none_left(0);
    for (const std::string& name : owners) {
      std::optional<ScopedCommandOwner> owner;
      if (!name.empty()) owner.emplace(name, type);
      EXPECT_FALSE(ProcessRunner().Run({"/bin/true"}).started);
    }
  }
  std::vector<std::string> named;
  for (const testing_support::CapturedEntry& e : logs.Entries()) {
    if (e.message != "Unable to start command") continue;
    named.push_back(e.fields.count("name") != 0 ? e.fields.at("name") : "(no test)");
  }
  EXPECT_EQ(named, (std::vector<std::string>{"starved-a", "starved-b", "(no test)"}));
}

}  // namespace
}  // namespace helpers
