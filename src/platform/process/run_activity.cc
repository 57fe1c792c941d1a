#include "platform/process/run_activity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace helpers {
namespace {

thread_local RunActivity* t_current = nullptr;

// A command's tree is walked this deep at most: enough for a shell, its pipeline and their
// children, and a bound on what one look can cost.
constexpr size_t kMostProcessesLooked = 64;
// Looks in a row without progress before a run counts as blocked.
constexpr int kIdleLooksBlocked = 2;

// What one /proc/.../stat says: whether the task is runnable, and its CPU time in clock ticks.
struct TaskStat {
  bool read = false;
  bool runnable = false;
  uint64_t ticks = 0;
};

// with_children adds the times of reaped children (cutime, cstime): a shell's time then keeps
// what the commands it waited for used.
TaskStat ReadStat(const std::string& path, bool with_children) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return {};
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  fields >> state;
  std::string skip;
  for (int i = 0; i < 10; ++i) fields >> skip;  // ppid .. cmajflt
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t cutime = 0;
  uint64_t cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  if (!fields) return {};
  TaskStat st;
  st.read = true;
  st.runnable = state == "R";
  st.ticks = utime + stime + (with_children ? cutime + cstime : 0);
  return st;
}

std::vector<pid_t> Children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t child = 0;
  while (in >> child) out.push_back(child);
  return out;
}

// The command's group leader and its descendants, summed.
TaskStat ReadTree(pid_t leader) {
  TaskStat total;
  std::vector<pid_t> todo{leader};
  for (size_t looked = 0; !todo.empty() && looked < kMostProcessesLooked; ++looked) {
    const pid_t pid = todo.back();
    todo.pop_back();
    const TaskStat st = ReadStat("/proc/" + std::to_string(pid) + "/stat", true);
    if (!st.read) continue;
    total.read = true;
    total.runnable = total.runnable || st.runnable;
    total.ticks += st.ticks;
    const std::vector<pid_t> children = Children(pid);
    todo.insert(todo.end(), children.begin(), children.end());
  }
  return total;
}

}  // namespace

CommandSlots::CommandSlots(size_t limit) : limit_(limit > 0 ? limit : DefaultCommandLimit()) {}

void CommandSlots::SetLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = limit > 0 ? limit : DefaultCommandLimit();
  freed_.notify_all();
}

size_t CommandSlots::Limit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

void CommandSlots::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  freed_.wait(lock, [this] { return held_ < limit_; });
  --waiting_;
  ++held_;
}

size_t CommandSlots::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

void CommandSlots::Reclaim() {
  std::lock_guard<std::mutex> lock(mu_);
  ++held_;
}

void CommandSlots::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  --held_;
  freed_.notify_one();
}

size_t CommandSlots::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

size_t DefaultCommandLimit() { return 2 * std::max(1U, std::thread::hardware_concurrency()); }

CommandSlots& Slots() {
  static CommandSlots slots(0);
  return slots;
}

RunActivity::RunActivity() : tid_(static_cast<pid_t>(::syscall(SYS_gettid))), previous_(t_current) {
  t_current = this;
}

RunActivity::~RunActivity() {
  EndCommand();
  t_current = previous_;
}

RunActivity* RunActivity::Current() { return t_current; }

void RunActivity::BeginCommand() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_for_slot_ = true;
    commands_begun_ = true;
  }
  Slots().Acquire();
  std::lock_guard<std::mutex> lock(mu_);
  waiting_for_slot_ = false;
  holds_slot_ = true;
  blocked_ = false;
}

void RunActivity::CommandStarted(pid_t pgid) {
  std::lock_guard<std::mutex> lock(mu_);
  pgid_ = pgid;
}

void RunActivity::EndCommand() {
  std::lock_guard<std::mutex> lock(mu_);
  pgid_ = 0;
  if (holds_slot_ && !blocked_) Slots().Release();
  holds_slot_ = false;
  blocked_ = false;
}

RunActivity::State RunActivity::Look() {
  pid_t pgid = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiting_for_slot_) return State::kWaitingForSlot;
    if (!in_job_) return State::kWorking;
    // Spawning: the thread sleeps until the child has started, which on a busy machine waits
    // for a processor like any working command.
    if (holds_slot_ && pgid_ == 0) return State::kWorking;
    pgid = pgid_;
  }
  // The thread itself counts too: it may be runnable, about to read its command's last output.
  // Its own times only: the process-wide child times move with every thread's commands.
  TaskStat st = ReadStat("/proc/self/task/" + std::to_string(tid_) + "/stat", false);
  if (pgid != 0) {
    const TaskStat tree = ReadTree(pgid);
    st.runnable = st.runnable || tree.runnable;
    st.ticks += tree.ticks;
  }
  const pid_t target = pgid != 0 ? pgid : -tid_;
  const bool idle = target == looked_at_ && !st.runnable && st.ticks == cpu_ticks_;
  idle_looks_ = idle ? idle_looks_ + 1 : 0;
  looked_at_ = target;
  cpu_ticks_ = st.ticks;
  // Idle over two intervals, not one: a command paging in its program on a busy disk sleeps
  // uninterruptibly for a moment, a hung one for good. With nothing to read (a /proc that hides
  // it) the run is taken as blocked by then, as wall time alone would have it.
  return idle_looks_ >= kIdleLooksBlocked ? State::kBlocked : State::kWorking;
}

void RunActivity::MarkBlocked(bool blocked) {
  std::lock_guard<std::mutex> lock(mu_);
  if (blocked == blocked_) return;
  blocked_ = blocked;
  // While blocked, the slot is held in name only: the count no longer includes it.
  if (!holds_slot_) return;
  if (blocked) {
    Slots().Release();
  } else {
    Slots().Reclaim();
  }
}

void RunActivity::JobStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  in_job_ = true;
}

void RunActivity::JobReturned() {
  std::lock_guard<std::mutex> lock(mu_);
  in_job_ = false;
}

bool RunActivity::TakeCommandsBegun() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(commands_begun_, false);
}

void RunActivity::RunEnded() {
  MarkBlocked(false);
  looked_at_ = 0;
  cpu_ticks_ = 0;
  idle_looks_ = 0;
}

}  // namespace helpers
