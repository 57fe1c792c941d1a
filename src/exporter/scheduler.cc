#include "exporter/scheduler.h"

#include <algorithm>
#include <exception>

#include "platform/log/log.h"

namespace exporter {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The timer never sleeps longer than this in one wait: a far-away due time is not handed to the
// library's wait arithmetic, and an idle timer still shows it is not stuck (LastProgress).
constexpr std::chrono::seconds kBeat{1};

void StartDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

size_t BaseWorkers(size_t asked) {
  if (asked > 0) return asked;
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

// One worker beyond the base, for runs that need no command slot: with the timer, the watcher,
// the main thread and the endpoint's two event threads, the process stays within twice the
// processors and four threads.
size_t MaxUnblocked(size_t base) { return base + 1; }

}  // namespace

SteadyTime SaturatingAdd(SteadyTime t, std::chrono::nanoseconds d) {
  const auto room = SteadyTime::max() - t;
  if (d >= room) return SteadyTime::max();
  return t + std::chrono::duration_cast<SteadyTime::duration>(d);
}

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout, ThreadStarter starter,
                       PoolSizing sizing)
    : idle_timeout_(idle_timeout),
      starter_(starter ? std::move(starter) : StartDetached),
      base_(BaseWorkers(sizing.base_workers)),
      looks_blocked_(sizing.looks_blocked),
      max_unblocked_(MaxUnblocked(base_)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  watch_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return workers_ == 0 && !watching_; });
}

platform::Result<void> WorkerPool::StartThread(void (WorkerPool::*loop)()) {
  try {
    starter_([this, loop] { (this->*loop)(); });
    return {};
  } catch (const std::exception& e) {
    return platform::Error{e.what()};
  }
}

platform::Result<void> WorkerPool::Submit(std::function<void()> job, bool cheap) {
  std::lock_guard<std::mutex> lock(mu_);
  std::deque<std::function<void()>>& queue = cheap ? cheap_jobs_ : jobs_;
  queue.push_back(std::move(job));
  if (Queued() <= idle_) {
    work_cv_.notify_one();
    return {};
  }
  if (workers_ < base_) {
    ++workers_;
    platform::Result<void> started = StartThread(&WorkerPool::WorkerLoop);
    if (started) return {};
    // Out of threads (or memory): with no worker to take it the job is dropped, and the
    // caller tries again on its next tick.
    --workers_;
    if (workers_ == 0) {
      queue.pop_back();
      return started;
    }
  }
  // Every worker is busy: the job waits its turn, and the watcher looks out for runs that are
  // blocked.
  if (!watching_) {
    watching_ = StartThread(&WorkerPool::WatchLoop).ok();
  } else {
    watch_cv_.notify_one();
  }
  return {};
}

size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_ + (watching_ ? 1 : 0);
}

size_t WorkerPool::WorkerThreads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}

// Marks each run busy long enough to be looked at as blocked or not. A blocked run's command
// gives its slot of the command bound to the others while it stays so.
void WorkerPool::LookAtBusyRuns(SteadyTime now) {
  const SteadyTime look_before = now - looks_blocked_;
  for (Busy& b : busy_) {
    if (b.since > look_before) continue;
    const auto state = b.activity->Look();
    if (state == helpers::RunActivity::State::kWaitingForSlot) continue;
    b.blocked = state == helpers::RunActivity::State::kBlocked;
    b.activity->MarkBlocked(b.blocked);
  }
}

// How many workers to add: enough that the queue has the base number of workers that are not
// blocked. Slow runs count as workers: adding to them would only add load. So do runs waiting
// for a command slot, except to runs that need no slot: while such runs are queued, each worker
// waiting for a slot is matched by one more, within the bound on threads.
size_t WorkerPool::WorkersWanted() const {
  if (Queued() <= idle_) return 0;
  const size_t blocked = static_cast<size_t>(
      std::count_if(busy_.begin(), busy_.end(), [](const Busy& b) { return b.blocked; }));
  const size_t free = workers_ - blocked;
  if (free < base_) return std::min(Queued() - idle_, base_ - free);
  if (cheap_jobs_.empty() || free >= max_unblocked_) return 0;
  const size_t waiting = std::min(free, helpers::Slots().Waiting());
  const size_t not_waiting = free - waiting;
  if (not_waiting >= base_) return 0;
  return std::min({cheap_jobs_.size(), base_ - not_waiting, max_unblocked_ - free});
}

void WorkerPool::WatchLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  auto last_needed = std::chrono::steady_clock::now();
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    if (Queued() > idle_) {
      last_needed = now;
      LookAtBusyRuns(now);
    }
    for (size_t n = WorkersWanted(); n > 0; --n) {
      ++workers_;
      if (!StartThread(&WorkerPool::WorkerLoop)) {
        --workers_;  // tried again on the next look
        break;
      }
    }
    if (now - last_needed >= idle_timeout_) break;
    watch_cv_.wait_for(lock, looks_blocked_ / 2);
  }
  watching_ = false;
  exit_cv_.notify_all();
}

void WorkerPool::WorkerLoop() {
  helpers::RunActivity activity;  // what this worker's current run is doing
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (Queued() == 0 && !stopping_) {
      ++idle_;
      work_cv_.wait_for(lock, idle_timeout_, [this] { return Queued() != 0 || stopping_; });
      --idle_;
    }
    if (Queued() == 0) break;  // idle too long, or stopping
    std::deque<std::function<void()>>& queue = cheap_jobs_.empty() ? jobs_ : cheap_jobs_;
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    const auto busy = busy_.insert(busy_.end(), {std::chrono::steady_clock::now(), &activity});
    activity.JobStarted();
    lock.unlock();
    job();
    activity.JobReturned();
    lock.lock();
    busy_.erase(busy);
    activity.RunEnded();
  }
  --workers_;
  exit_cv_.notify_all();
}

Scheduler::Scheduler(std::chrono::milliseconds idle_timeout, WorkerPool::ThreadStarter starter,
                     PoolSizing sizing)
    : pool_(idle_timeout, std::move(starter), sizing), timer_(&Scheduler::TimerLoop, this) {}

std::chrono::steady_clock::time_point Scheduler::LastProgress() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_progress_ns_.load(std::memory_order_relaxed)));
}

Scheduler::~Scheduler() {
  Stop();
  timer_.join();
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

Scheduler::TaskId Scheduler::Add(TaskPlan plan) {
  std::lock_guard<std::mutex> lock(mu_);
  const TaskId id = next_id_++;
  Task& task = tasks_[id];
  task.plan = std::move(plan);
  Schedule(id, task, std::chrono::steady_clock::now());
  cv_.notify_all();
  return id;
}

Scheduler::TaskId Scheduler::Add(std::chrono::nanoseconds period, RunFn run) {
  TaskPlan plan;
  plan.period = period;
  plan.run = std::move(run);
  return Add(std::move(plan));
}

void Scheduler::Replace(TaskId id, TaskPlan plan, std::function<void()> stopped) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.removed) {
    lock.unlock();
    if (stopped) stopped();
    return;
  }
  Task& task = it->second;
  task.plan = std::move(plan);
  task.pending.reset();
  Schedule(id, task, std::chrono::steady_clock::now());
  cv_.notify_all();
  if (task.running) {
    // The old plan's run is still going: the new plan's ticks wait in the pending slot.
    if (stopped) task.on_idle.push_back(std::move(stopped));
    return;
  }
  lock.unlock();
  if (stopped) stopped();
}

void Scheduler::Remove(TaskId id, std::function<void()> stopped) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.removed) {
    lock.unlock();
    if (stopped) stopped();
    return;
  }
  Task& task = it->second;
  ++task.generation;
  task.pending.reset();
  if (task.running) {
    task.removed = true;
    if (stopped) task.on_idle.push_back(std::move(stopped));
    return;
  }
  tasks_.erase(it);
  lock.unlock();
  if (stopped) stopped();
}

void Scheduler::Schedule(TaskId id, Task& task, SteadyTime from) {
  ++task.generation;
  task.next_due = SaturatingAdd(from, task.plan.period);
  due_.emplace(task.next_due, id, task.generation);
}

void Scheduler::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const SteadyTime now = std::chrono::steady_clock::now();
    last_progress_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (due_.empty()) {
      cv_.wait_until(lock, now + kBeat);
      continue;
    }
    const auto [when, id, generation] = due_.top();
    if (when > now) {
      cv_.wait_until(lock, when - now > kBeat ? now + kBeat : when);
      continue;  // woken early, a new test may be due sooner, or the wait was cut short
    }
    due_.pop();
    const auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.generation != generation) continue;  // stale entry
    Fire(id, it->second, now);
  }
}

void Scheduler::Fire(TaskId id, Task& task, SteadyTime now) {
  // The tick carries the time it was due, as a ticker stamps its ticks.
  const TickTime tick =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(now - task.next_due);
  uint64_t dropped = 0;
  if (!task.running) {
    task.running = true;
    task.current = tick;
    if (const platform::Result<void> started =
            pool_.Submit([this, id] { RunLoop(id); }, task.cheap);
        !started) {
      task.running = false;
      ++dropped;
      helpers::Logobj().Error("Unable to start a thread for a test run",
                              {{"name", task.plan.name}, {"err", started.error()}});
    }
  } else if (!task.pending) {
    task.pending = tick;  // one slot; later ticks are dropped while it is full
  } else {
    ++dropped;
  }
  // Next due time: one period on, skipping whole periods that already passed.
  const auto period = task.plan.period;
  SteadyTime next = SaturatingAdd(task.next_due, period);
  if (next <= now) {
    const auto behind = now - next;
    const auto skipped = behind / period + 1;
    dropped += static_cast<uint64_t>(skipped);
    next = SaturatingAdd(next, period * skipped);
  }
  task.next_due = next;
  due_.emplace(next, id, task.generation);
  if (dropped > 0 && task.plan.dropped) task.plan.dropped(dropped);
}

void Scheduler::RunLoop(TaskId id) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    Task* task = &tasks_.at(id);  // a running task is erased only here
    const RunFn run = task->plan.run;
    const TickTime tick = task->current;
    lock.unlock();
    run(tick);
    helpers::RunActivity* activity = helpers::RunActivity::Current();
    const bool cheap = activity != nullptr && !activity->TakeCommandsBegun();
    lock.lock();
    task = &tasks_.at(id);
    task->cheap = cheap;
    while (!task->on_idle.empty()) {
      std::vector<std::function<void()>> stopped;
      stopped.swap(task->on_idle);
      lock.unlock();
      for (const auto& fn : stopped) fn();
      lock.lock();
    }
    if (task->removed) {
      tasks_.erase(id);
      return;
    }
    if (task->pending && !stopping_) {
      task->current = *task->pending;
      task->pending.reset();
      continue;
    }
    task->running = false;
    return;
  }
}

}  // namespace exporter
