#include "platform/process/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/log/log.h"
#include "platform/process/run_activity.h"
#include "platform/text/format.h"

extern char** environ;

namespace helpers {

std::string CommandResult::ErrorText() const {
  // Stopped at its deadline: the group got SIGTERM, then SIGKILL; read it as a kill.
  if (timed_out) return "signal: killed";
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
thread_local const ScopedCommandOwner* t_owner = nullptr;

}  // namespace

ScopedCommandOwner::ScopedCommandOwner(const std::string& name, const std::string& type)
    : name_(name), type_(type), previous_(t_owner) {
  t_owner = this;
}

ScopedCommandOwner::~ScopedCommandOwner() { t_owner = previous_; }

const ScopedCommandOwner* ScopedCommandOwner::Current() { return t_owner; }

ScopedCommandDeadline::ScopedCommandDeadline(std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline), previous_(t_deadline) {
  t_deadline = this;
}

ScopedCommandDeadline::~ScopedCommandDeadline() { t_deadline = previous_; }

const ScopedCommandDeadline* ScopedCommandDeadline::Current() { return t_deadline; }

namespace {

using Clock = std::chrono::steady_clock;

// How long a stopped command's group has between SIGTERM and SIGKILL.
constexpr auto kKillGrace = std::chrono::seconds(2);

// The process groups of running commands, in fixed slots so that TerminateRunningCommands takes
// no lock and may run inside a signal handler.
constexpr size_t kGroupSlots = 16384;
std::array<std::atomic<pid_t>, kGroupSlots> g_groups{};
// Counts TerminateRunningCommands calls: a command that registers while one is under way sees
// the count move and stops itself, so none slips between spawn and registration.
std::atomic<uint64_t> g_terminations{0};
// Commands spawned and not yet reaped.
std::atomic<size_t> g_running{0};

// Holds one command's process group in the table while it lives.
class GroupRegistration {
 public:
  GroupRegistration(pid_t pgid, uint64_t terminations_before_spawn) {
    const size_t first = static_cast<size_t>(pgid) % kGroupSlots;
    for (size_t i = 0; i < kGroupSlots && slot_ == kGroupSlots; ++i) {
      const size_t slot = (first + i) % kGroupSlots;
      pid_t expected = 0;
      if (g_groups[slot].compare_exchange_strong(expected, pgid)) slot_ = slot;
    }
    if (g_terminations.load() != terminations_before_spawn) ::kill(-pgid, SIGTERM);
    g_running.fetch_add(1);
  }
  ~GroupRegistration() { Release(); }
  GroupRegistration(const GroupRegistration&) = delete;
  GroupRegistration& operator=(const GroupRegistration&) = delete;

  // Called before the group leader is reaped, so its id can never name someone else's group.
  void Release() {
    if (slot_ < kGroupSlots) g_groups[slot_].store(0);
    slot_ = kGroupSlots;
    if (!released_) g_running.fetch_sub(1);
    released_ = true;
  }

 private:
  size_t slot_ = kGroupSlots;
  bool released_ = false;
};

// A command's standard output. The first megabyte goes straight into a string; beyond that the
// text is gathered in blocks mapped for it and moved into one string of the exact size at the
// end, each block unmapped as soon as it is copied: a huge output is held about once (plus one
// block), where a doubling string would briefly hold it twice.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  ~OutputBuffer() {
    for (const Block& b : blocks_) ::munmap(b.data, kBlockSize);
  }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Room for the next read; throws std::bad_alloc when no block can be mapped.
  std::pair<char*, size_t> Space() {
    if (blocks_.empty() && head_.size() < kHeadSize) return {scratch_.data(), scratch_.size()};
    if (blocks_.empty() || blocks_.back().used == kBlockSize) {
      void* p =
          ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back({static_cast<char*>(p), 0});
    }
    Block& b = blocks_.back();
    return {b.data + b.used, kBlockSize - b.used};
  }

  void Commit(const char* data, size_t n) {
    if (data == scratch_.data()) {
      head_.append(data, n);
    } else {
      blocks_.back().used += n;
    }
  }

  std::string Take() {
    if (blocks_.empty()) return std::move(head_);
    size_t total = head_.size();
    for (const Block& b : blocks_) total += b.used;
    std::string out;
    out.reserve(total);
    out += head_;
    head_ = std::string();
    for (Block& b : blocks_) {
      out.append(b.data, b.used);
      ::munmap(b.data, kBlockSize);
    }
    blocks_.clear();
    return out;
  }

 private:
  static constexpr size_t kHeadSize = size_t{1} << 20;
  static constexpr size_t kBlockSize = size_t{8} << 20;
  struct Block {
    char* data;
    size_t used;
  };
  std::string head_;
  std::vector<Block> blocks_;
  std::array<char, 65536> scratch_{};
};

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads once; false at end of file or on an error other than EINTR.
bool ReadSome(int fd, OutputBuffer& out) {
  const auto [space, room] = out.Space();
  const ssize_t n = ::read(fd, space, room);
  if (n > 0) {
    out.Commit(space, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

// Whether the child has ended, without reaping it.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // not our child any more: nothing to wait for
  }
  return info.si_pid == pid;
}

void WaitUntilExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits until the pipe is at its end and the child has ended, reading into out, or until
// `until`. Returns whether both happened in time.
bool ReadAndWaitUntil(int fd, pid_t pid, int pidfd, Clock::time_point until, OutputBuffer& out) {
  bool eof = false;
  bool exited = false;
  while (!eof || !exited) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    long wait_ms =
        std::chrono::ceil<std::chrono::milliseconds>(left).count();  // never 0 before `until`
    // Without a pidfd the child's end is polled for.
    if (!exited && pidfd < 0) wait_ms = std::min(wait_ms, 10L);
    pollfd fds[2];
    nfds_t n = 0;
    if (!eof) fds[n++] = {fd, POLLIN, 0};
    if (!exited && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    const int rc = ::poll(fds, n, static_cast<int>(std::min(wait_ms, 60'000L)));
    if (rc < 0 && errno != EINTR) return false;
    if (!eof && rc > 0 && fds[0].revents != 0) eof = !ReadSome(fd, out);
    if (!exited) exited = HasExited(pid);
  }
  return true;
}

// SIGTERM to the whole group, a grace for it to end (its output read and dropped so no writer
// blocks on a full pipe), then SIGKILL to whatever is left.
void StopGroup(pid_t pgid, int fd, int pidfd) {
  ::kill(-pgid, SIGTERM);
  const auto until = Clock::now() + kKillGrace;
  bool eof = false;
  bool exited = HasExited(pgid);
  while ((!eof || !exited) && Clock::now() < until) {
    pollfd fds[2];
    nfds_t n = 0;
    if (!eof) fds[n++] = {fd, POLLIN, 0};
    if (!exited && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    const int rc = ::poll(fds, n, 10);
    if (!eof && rc > 0 && fds[0].revents != 0) {
      char buf[65536];
      const ssize_t r = ::read(fd, buf, sizeof buf);
      eof = r == 0 || (r < 0 && errno != EINTR);
    }
    if (!exited) exited = HasExited(pgid);
  }
  ::kill(-pgid, SIGKILL);
}

// Holds a slot of the bound from before the spawn until the command has ended.
class CommandScope {
 public:
  explicit CommandScope(RunActivity* activity) : activity_(activity) { activity_->BeginCommand(); }
  ~CommandScope() { activity_->EndCommand(); }
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  RunActivity* activity_;
};

}  // namespace

void TerminateRunningCommands() {
  const int saved_errno = errno;
  g_terminations.fetch_add(1);
  for (const std::atomic<pid_t>& slot : g_groups) {
    const pid_t pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, SIGTERM);
  }
  errno = saved_errno;
}

size_t CommandsRunning() { return g_running.load(); }

std::vector<int> RunningCommandGroups() {
  std::vector<int> groups;
  for (const std::atomic<pid_t>& slot : g_groups) {
    const pid_t pgid = slot.load();
    if (pgid > 0) groups.push_back(pgid);
  }
  return groups;
}

namespace {

// The exporter's environment with `extra` added, an extra entry replacing the variable of the
// same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return name_of(x) == name_of(entry);
    });
    if (!replaced) merged.emplace_back(entry);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

}  // namespace

CommandResult ProcessRunner::Run(const std::vector<std::string>& argv) {
  return RunWithEnvironment(argv, {});
}

namespace {

// What posix_spawn is told: standard input and error on /dev/null, output into the pipe, default
// signal dispositions and an empty mask, and a process group of the command's own so that it can
// be stopped with everything it started.
class SpawnSettings {
 public:
  explicit SpawnSettings(int output_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A NULL-terminated array of pointers into texts, as exec wants argv and envp.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with its output on the pipe's write end, which is closed here either way; the
// environment is the exporter's own, or it with `environment` merged in. 0 when nothing started
// (glibc reports a failed exec here: ENOENT, EACCES, ...), with the reason in `error`.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            Pipe& out, int& error) {
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs = PointersTo(args);
  std::vector<std::string> merged;
  std::vector<char*> env_ptrs;
  if (!environment.empty()) {
    merged = MergedEnvironment(environment);
    env_ptrs = PointersTo(merged);
  }
  pid_t pid = 0;
  int rc = 0;
  {
    const SpawnSettings settings(out.fds[1]);
    rc = ::posix_spawnp(&pid, arg_ptrs[0], settings.actions(), settings.attr(), arg_ptrs.data(),
                        environment.empty() ? environ : env_ptrs.data());
  }
  ::close(out.fds[1]);
  out.fds[1] = -1;
  error = rc;
  return rc == 0 ? pid : 0;
}

// Reads the command's output to its end, or until the deadline, when its group is stopped.
// Returns whether it was stopped.
bool Collect(int fd, pid_t pid, const ScopedCommandDeadline* deadline, OutputBuffer& output) {
  if (deadline == nullptr) {
    while (ReadSome(fd, output)) {
    }
    WaitUntilExited(pid);
    return false;
  }
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (ReadAndWaitUntil(fd, pid, pidfd.fd, deadline->deadline(), output)) return false;
  StopGroup(pid, fd, pidfd.fd);
  deadline->MarkExpired();
  return true;
}

// How the command ended, from its wait status.
void SetOutcome(int status, bool stopped, CommandResult& result) {
  if (stopped) {
    result.timed_out = true;
    result.exited = false;
    result.signal = SIGKILL;
    result.exit_status = -1;
  } else if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exited = false;
    result.signal = WTERMSIG(status);
  }
}

// Whether the exporter itself was short of what a command needs (a process, memory, a
// descriptor), as opposed to a program that is missing or may not be run, which the check
// reports as it always has.
bool ShortOfResources(int err) {
  return err == EAGAIN || err == ENOMEM || err == EMFILE || err == ENFILE;
}

// One "Unable to start command" entry per test and kUnableToStartLogInterval; commands started
// outside any test's run share one record.
void LogUnableToStart(int err) {
  const ScopedCommandOwner* owner = ScopedCommandOwner::Current();
  const std::string key = owner != nullptr ? owner->name() : std::string();
  {
    static std::mutex mu;
    static std::map<std::string, Clock::time_point> last_logged;
    const std::lock_guard<std::mutex> lock(mu);
    const Clock::time_point now = Clock::now();
    const auto [at, first] = last_logged.try_emplace(key, now);
    if (!first) {
      if (now - at->second < kUnableToStartLogInterval) return;
      at->second = now;
    }
    // Tests renamed or removed by reloads leave no record behind once their interval is over.
    std::erase_if(last_logged, [&](const auto& logged) {
      return now - logged.second >= kUnableToStartLogInterval;
    });
  }
  Fields fields;
  if (owner != nullptr) {
    fields.emplace_back("name", owner->name());
    fields.emplace_back("type", owner->type());
  }
  fields.emplace_back("err", ErrnoText(err));
  Logobj().Error("Unable to start command", std::move(fields));
}

CommandResult NotStarted(bool timed_out = false) {
  CommandResult result;
  result.started = false;
  if (timed_out) {
    result.timed_out = true;
    result.exit_status = -1;
  }
  return result;
}

}  // namespace

CommandResult ProcessRunner::RunWithEnvironment(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& environment) {
  const ScopedCommandDeadline* deadline = ScopedCommandDeadline::Current();
  if (argv.empty()) return NotStarted();
  // Commands working at once share a bound: a run waits here for a slot, so a busy machine is
  // not handed more processes than it has processors for. Outside a pool worker the record is
  // this call's own.
  std::optional<RunActivity> own_activity;
  RunActivity* activity = RunActivity::Current();
  if (activity == nullptr) activity = &own_activity.emplace();
  const CommandScope scope(activity);
  if (deadline != nullptr && Clock::now() >= deadline->deadline()) {
    deadline->MarkExpired();
    return NotStarted(/*timed_out=*/true);
  }
  Pipe out;
  if (::pipe2(out.fds, O_CLOEXEC) != 0) {
    const int pipe_error = errno;
    if (ShortOfResources(pipe_error)) LogUnableToStart(pipe_error);
    return NotStarted();
  }
  const uint64_t terminations = g_terminations.load();
  int spawn_error = 0;
  const pid_t pid = Spawn(argv, environment, out, spawn_error);
  if (pid == 0) {
    if (ShortOfResources(spawn_error)) LogUnableToStart(spawn_error);
    return NotStarted();
  }
  GroupRegistration group(pid, terminations);
  activity->CommandStarted(pid);

  OutputBuffer output;
  const bool stopped = Collect(out.fds[0], pid, deadline, output);
  activity->EndCommand();  // the pid may name someone else once reaped
  group.Release();
  const int status = Reap(pid);
  CommandResult result;
  result.output = output.Take();
  SetOutcome(status, stopped, result);
  return result;
}

namespace {}  // namespace

CommandResult RunUntil(std::chrono::steady_clock::time_point until,
                       const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment) {
  const ScopedCommandDeadline* outer = ScopedCommandDeadline::Current();
  const bool outer_first = outer != nullptr && outer->deadline() <= until;
  const ScopedCommandDeadline bound(outer_first ? outer->deadline() : until);
  CommandResult result = Runner().RunWithEnvironment(argv, environment);
  if (bound.Expired() && outer_first) outer->MarkExpired();
  return result;
}

CommandRunner& Runner() {
  static ProcessRunner process_runner;
  CommandRunner* r = RunnerSeam().Get();
  return r != nullptr ? *r : process_runner;
}

platform::Seam<CommandRunner*>& RunnerSeam() {
  static platform::Seam<CommandRunner*> seam(nullptr);
  return seam;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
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
