// Runs every test on its own period with a handful of threads.
//
// One timer thread keeps each test's next due time and hands due runs to a worker pool sized to
// the machine. Runs share those few workers; a worker is added only for a run that is blocked
// (its command, or its thread, sleeping without using a processor), so a command that never ends
// holds one thread and starves no other test. A run that is merely slow on a busy machine adds
// nothing: more workers would start more commands on processors that are already busy, and the
// exporter would amplify the load it observes. Workers above the base number, and all of them
// once idle, go away. Like a ticker with a one-slot channel, a test whose run is still going
// keeps at most one pending tick, and missed ticks are not caught up.
//
// Runs that start no command (they read files and sockets) never wait behind runs that wait for
// a command slot: workers take them first, and while every worker waits for a slot one more is
// added for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/process/run_activity.h"
#include "platform/result.h"

namespace exporter {

using TickTime = std::chrono::system_clock::time_point;

struct PoolSizing {
  size_t base_workers = 0;  // 0: one per processor, at least two
  // A run busy this long is looked at (then every half of it) to tell blocked from slow.
  std::chrono::milliseconds looks_blocked{250};
};

class WorkerPool {
 public:
  // Starts fn on a new detached thread; throws std::system_error when none can be created.
  using ThreadStarter = std::function<void(std::function<void()> fn)>;

  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                      ThreadStarter starter = {}, PoolSizing sizing = {});
  ~WorkerPool();  // waits for running jobs to end
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Fails, with the job dropped, when no worker exists and none could be created. A job queued
  // behind busy workers runs when one frees up or one is added; a cheap one (its last run started
  // no command) before every other.
  platform::Result<void> Submit(std::function<void()> job, bool cheap = false);
  // Threads held: workers, plus the watcher while it looks for blocked runs.
  size_t Workers() const;
  // Workers alone, busy or idle.
  size_t WorkerThreads() const;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Busy {
    SteadyTime since;
    helpers::RunActivity* activity;
    bool blocked = false;
  };

  platform::Result<void> StartThread(void (WorkerPool::*loop)());
  void WorkerLoop();
  void WatchLoop();
  void LookAtBusyRuns(SteadyTime now);
  size_t WorkersWanted() const;
  size_t Queued() const { return jobs_.size() + cheap_jobs_.size(); }

  const std::chrono::milliseconds idle_timeout_;
  const ThreadStarter starter_;
  const size_t base_;
  const std::chrono::milliseconds looks_blocked_;
  // Workers that are not blocked, at most.
  const size_t max_unblocked_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable watch_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> cheap_jobs_;
  std::list<Busy> busy_;  // the runs going on
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool watching_ = false;
  bool stopping_ = false;
};

class Scheduler {
 public:
  using RunFn = std::function<void(TickTime)>;
  using TaskId = uint64_t;

  struct TaskPlan {
    std::string name;  // for log entries
    std::chrono::nanoseconds period{};
    RunFn run;
    // Told how many ticks were dropped: a tick that came while the pending slot was full, a
    // period the timer passed over, or a run that could not be started.
    std::function<void(uint64_t)> dropped;
  };

  explicit Scheduler(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                     WorkerPool::ThreadStarter starter = {}, PoolSizing sizing = {});
  ~Scheduler();  // waits for running runs to end
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts a ticker of the given period: the first run comes one period from now. A period too
  // long for the clock saturates (the test then never runs).
  TaskId Add(TaskPlan plan);
  TaskId Add(std::chrono::nanoseconds period, RunFn run);
  // Puts a new plan in the task's place, ticking one period from now. stopped is called once
  // no run of the old plan is going (at once, or when the current run returns); runs of the new
  // plan never start before that.
  void Replace(TaskId id, TaskPlan plan, std::function<void()> stopped);
  // Stops the task; stopped as for Replace.
  void Remove(TaskId id, std::function<void()> stopped);
  // No run starts after this; runs going on are not waited for.
  void Stop();

  // Threads currently held: the timer thread plus the pool's.
  size_t Threads() const { return 1 + pool_.Workers(); }
  size_t WorkerThreads() const { return pool_.WorkerThreads(); }
  // When the timer thread last went round its loop; it does so at least once a second, so an
  // older time means it is stuck.
  std::chrono::steady_clock::time_point LastProgress() const;

 private:
  struct Task {
    TaskPlan plan;
    uint64_t generation = 0;  // due entries of an older generation are stale
    std::chrono::steady_clock::time_point next_due;
    bool running = false;
    bool removed = false;
    bool cheap = false;  // the last run started no command
    TickTime current{};
    std::optional<TickTime> pending;
    std::vector<std::function<void()>> on_idle;  // stopped callbacks of replaced specs
  };
  using DueEntry = std::tuple<std::chrono::steady_clock::time_point, TaskId, uint64_t>;

  void TimerLoop();
  void Fire(TaskId id, Task& task, std::chrono::steady_clock::time_point now);
  void Schedule(TaskId id, Task& task, std::chrono::steady_clock::time_point from);
  void RunLoop(TaskId id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<TaskId, Task> tasks_;  // nodes: a Task stays where it is while it runs
  TaskId next_id_ = 1;
  std::priority_queue<DueEntry, std::vector<DueEntry>, std::greater<>> due_;
  bool stopping_ = false;
  std::atomic<std::chrono::steady_clock::rep> last_progress_ns_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  WorkerPool pool_;
  std::thread timer_;
};

// t + d, or the clock's last time point when that does not fit.
std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point t,
                                                    std::chrono::nanoseconds d);

}  // namespace exporter
