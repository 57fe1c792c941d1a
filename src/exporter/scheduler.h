// Runs every test on its own period with a handful of threads.
//
// One timer thread keeps each test's next due time and hands due runs to an elastic worker
// pool: a worker is added whenever all are busy (so a run that never ends starves no other
// test) and idle workers go away. Like a ticker with a one-slot channel, a test whose run is
// still going keeps at most one pending tick, and missed ticks are not caught up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

namespace exporter {

using TickTime = std::chrono::system_clock::time_point;

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~WorkerPool();  // waits for running jobs to end
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  size_t Workers() const;

 private:
  void WorkerLoop();

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> jobs_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Scheduler {
 public:
  using RunFn = std::function<void(TickTime)>;

  explicit Scheduler(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts a ticker of the given period: the first run comes one period from now.
  void Add(std::chrono::nanoseconds period, RunFn run);
  // Threads currently held: the timer thread plus the pool's workers.
  size_t Threads() const { return 1 + pool_.Workers(); }

 private:
  struct Task {
    std::chrono::nanoseconds period;
    RunFn run;
    std::chrono::steady_clock::time_point next_due;
    bool running = false;
    std::optional<TickTime> pending;
  };
  using DueEntry = std::pair<std::chrono::steady_clock::time_point, size_t>;

  void TimerLoop();
  void Fire(size_t index, std::chrono::steady_clock::time_point now);
  void Dispatch(size_t index, TickTime tick);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Task>> tasks_;
  std::priority_queue<DueEntry, std::vector<DueEntry>, std::greater<>> due_;
  bool stopping_ = false;
  WorkerPool pool_;
  std::thread timer_;
};

}  // namespace exporter
