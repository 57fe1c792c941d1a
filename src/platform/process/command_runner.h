// The one place that starts processes. Checks reach it through Runner(), which tests replace.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/seam.h"

namespace helpers {

struct CommandResult {
  bool started = true;  // false when the program could not be started at all
  bool exited = true;   // false when a signal ended it
  int exit_status = 0;
  int signal = 0;
  std::string output;      // the whole standard output, untouched
  bool timed_out = false;  // stopped at the calling thread's deadline (ScopedCommandDeadline)

  // Only a normal exit above 1 is a failure: status 1 is how grep-like tools say "nothing".
  // A command stopped at its deadline is a failure too: what it printed is incomplete.
  bool FailedByExitStatus() const { return timed_out || (started && exited && exit_status > 1); }
  // "exit status N" / "signal: killed"-style text of how the command ended.
  std::string ErrorText() const;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // argv[0] is looked up on PATH when it holds no "/". Standard input and error are /dev/null.
  virtual CommandResult Run(const std::vector<std::string>& argv) = 0;
  // As Run, with "NAME=value" entries added to the exporter's own environment (replacing a
  // variable of the same name). Values handed over this way stay off the command line, which
  // every local user can read in /proc/<pid>/cmdline. A runner that starts no real process may
  // leave the environment out.
  virtual CommandResult RunWithEnvironment(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& environment) {
    (void)environment;
    return Run(argv);
  }
};

// Spawns with posix_spawn and pipes, each command in a process group of its own, once the run
// holds a slot of the bound on commands working at once (helpers/run_activity.h). Under a
// ScopedCommandDeadline a command still running at the deadline gets SIGTERM on its whole group,
// SIGKILL after a short grace, and its pipe is abandoned (a background child holding it open does
// not hold the caller); the result is timed_out, exit_status -1 and "signal: killed". Without a
// deadline the output is read to its end, as long as any child keeps the pipe open.
class ProcessRunner final : public CommandRunner {
 public:
  CommandResult Run(const std::vector<std::string>& argv) override;
  CommandResult RunWithEnvironment(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& environment) override;
};

CommandRunner& Runner();
// The runner tests put in place of the real one; nullptr: the real one.
platform::Seam<CommandRunner*>& RunnerSeam();
// Replaces the runner for the life of the scope (tests).
class ScopedRunner : public platform::Seam<CommandRunner*>::Scoped {
 public:
  explicit ScopedRunner(CommandRunner* runner) : Scoped(RunnerSeam(), runner) {}
};

// Bounds the commands this thread starts while the scope lives: a command still running at the
// deadline has its process group stopped and takes the failure path. It is the deadline of the
// thread's whole run: HTTP(S) calls (platform/http), the API clients' retries and waits and
// credential plugins (RunUntil) are bounded by it too and mark it expired when it cuts them
// short. Scopes do not nest.
class ScopedCommandDeadline {
 public:
  explicit ScopedCommandDeadline(std::chrono::steady_clock::time_point deadline);
  ~ScopedCommandDeadline();
  ScopedCommandDeadline(const ScopedCommandDeadline&) = delete;
  ScopedCommandDeadline& operator=(const ScopedCommandDeadline&) = delete;

  // Whether a command was stopped because of this deadline.
  bool Expired() const { return expired_; }

  // The deadline of the calling thread's scope, if any; runners call MarkExpired when they
  // stop a command for it.
  static const ScopedCommandDeadline* Current();
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  void MarkExpired() const { expired_ = true; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  mutable bool expired_ = false;
  const ScopedCommandDeadline* previous_;
};

// Names the test whose run this thread is in (both texts must outlive the scope), for the entry
// written when the exporter cannot start one of the run's commands: the runner knows nothing of
// checks. Scopes do not nest.
class ScopedCommandOwner {
 public:
  ScopedCommandOwner(const std::string& name, const std::string& type);
  ~ScopedCommandOwner();
  ScopedCommandOwner(const ScopedCommandOwner&) = delete;
  ScopedCommandOwner& operator=(const ScopedCommandOwner&) = delete;

  static const ScopedCommandOwner* Current();
  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }

 private:
  const std::string& name_;
  const std::string& type_;
  const ScopedCommandOwner* previous_;
};

// How often one test's commands that the exporter cannot start (no process, memory or
// descriptor to spare: EAGAIN, ENOMEM, EMFILE, ENFILE) are logged, as "Unable to start command"
// with the test's name and type and the reason in err. A host out of processes fails every run;
// one entry a minute per test says so without flooding the log. What the check publishes is
// that of any command that cannot be started.
inline constexpr std::chrono::seconds kUnableToStartLogInterval{60};

// Runs a program an outside party controls (a credential plugin) through Runner() so that it
// cannot hold its caller past `until`, nor past the calling thread's own deadline: at the
// earlier of the two its process group is stopped and the result is timed_out. Reaching the
// thread's deadline marks that deadline expired, as any command under it would.
CommandResult RunUntil(std::chrono::steady_clock::time_point until,
                       const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment = {});

// Sends SIGTERM to the process group of every command still running (shutdown), so no shell or
// child outlives the exporter. Lock-free and async-signal-safe: it may be called from a handler.
void TerminateRunningCommands();
// The process groups of the commands running now.
std::vector<int> RunningCommandGroups();
// How many commands are running now (spawned and not yet reaped), blocked ones included.
size_t CommandsRunning();

// Single-quotes text for /bin/sh so it stays one word whatever it holds.
std::string ShellQuote(const std::string& text);

}  // namespace helpers
