/*
 * Runs host commands as child processes and captures their standard output, with a swappable
 * runner in front. Callers reach a runner through Runner(), which gives the one a ScopedRunner
 * installed or else the built-in ProcessRunner. Run spawns the program, drains a pipe until it
 * closes, reaps the child and records how it ended, which ErrorText turns into words. The scoped
 * classes save the value they replace and put it back when destroyed, so nested scopes must end in
 * reverse order.
 */
#include "helpers/command_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace helpers {

std::string CommandResult::ErrorText() const {
  if (!started) return "executable file not found";
  if (!exited) {
    // "signal: killed", "signal: terminated", as Go's exec reports it.
    const char* descr = ::sigdescr_np(signal);
    std::string text = descr != nullptr ? descr : "signal " + std::to_string(signal);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "exit status " + std::to_string(exit_status);
}

namespace {

thread_local const ScopedCommandDeadline* t_deadline = nullptr;

}  // namespace

// previous_ reads t_deadline before the body overwrites it. The pointer is per thread, so a scope
// must be destroyed on the thread that made it.
ScopedCommandDeadline::ScopedCommandDeadline(std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline), previous_(t_deadline) {
  t_deadline = this;
}

ScopedCommandDeadline::~ScopedCommandDeadline() { t_deadline = previous_; }

const ScopedCommandDeadline* ScopedCommandDeadline::Current() { return t_deadline; }

void TerminateRunningCommands() {}

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

CommandResult ProcessRunner::Run(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) {
    result.started = false;
    return result;
  }
  Pipe out;
  // O_CLOEXEC keeps both ends out of other children spawned at the same time; the copy that dup2
  // puts on the child's stdout does not carry the flag.
  if (::pipe2(out.fds, O_CLOEXEC) != 0) {
    result.started = false;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // Children start with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Exec keeps a blocked mask and ignored signals, so without this a child would inherit the
  // caller's.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out.fds[1]);
  // Stops ~Pipe from closing a number that may by then belong to another file.
  out.fds[1] = -1;
  if (rc != 0) {  // glibc reports a failed exec here (ENOENT, EACCES, ...)
    result.started = false;
    return result;
  }

  char buf[65536];
  // End of file comes once every write end is closed, so the parent had to close its own first.
  for (;;) {
    const ssize_t n = ::read(out.fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // Reaped only after the pipe is drained: a child blocked on a full pipe would never exit.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exited = false;
    result.signal = WTERMSIG(status);
  }
  return result;
}

namespace {

std::atomic<CommandRunner*> g_runner{nullptr};

}  // namespace

CommandRunner& Runner() {
  static ProcessRunner process_runner;
  CommandRunner* r = g_runner.load();
  return r != nullptr ? *r : process_runner;
}

ScopedRunner::ScopedRunner(CommandRunner* runner) : previous_(g_runner.exchange(runner)) {}
ScopedRunner::~ScopedRunner() { g_runner.store(previous_); }

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot appear inside single quotes, so it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace helpers
