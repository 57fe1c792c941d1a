#include "exporter/scheduler.h"

namespace exporter {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_) {
    ++workers_;
    std::thread(&WorkerPool::WorkerLoop, this).detach();
  } else {
    work_cv_.notify_one();
  }
}

size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}

void WorkerPool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      work_cv_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
    }
    if (jobs_.empty()) break;  // idle too long, or stopping
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --workers_;
  exit_cv_.notify_all();
}

Scheduler::Scheduler(std::chrono::milliseconds idle_timeout)
    : pool_(idle_timeout), timer_(&Scheduler::TimerLoop, this) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  timer_.join();
}

void Scheduler::Add(std::chrono::nanoseconds period, RunFn run) {
  std::lock_guard<std::mutex> lock(mu_);
  auto task = std::make_unique<Task>();
  task->period = period;
  task->run = std::move(run);
  task->next_due = std::chrono::steady_clock::now() + period;
  due_.emplace(task->next_due, tasks_.size());
  tasks_.push_back(std::move(task));
  cv_.notify_all();
}

void Scheduler::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto when = due_.top().first;
    if (cv_.wait_until(lock, when) != std::cv_status::timeout &&
        std::chrono::steady_clock::now() < when) {
      continue;  // woken early: a new test may be due sooner
    }
    const auto now = std::chrono::steady_clock::now();
    while (!due_.empty() && due_.top().first <= now) {
      const size_t index = due_.top().second;
      due_.pop();
      Fire(index, now);
    }
  }
}

void Scheduler::Fire(size_t index, std::chrono::steady_clock::time_point now) {
  Task& task = *tasks_[index];
  // The tick carries the time it was due, as a ticker stamps its ticks.
  const TickTime tick =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(now - task.next_due);
  if (!task.running) {
    task.running = true;
    Dispatch(index, tick);
  } else if (!task.pending) {
    task.pending = tick;  // one slot; later ticks are dropped while it is full
  }
  // Next due time: one period on, skipping whole periods that already passed.
  task.next_due += task.period;
  if (task.next_due <= now) {
    const auto behind = now - task.next_due;
    task.next_due += task.period * (behind / task.period + 1);
  }
  due_.emplace(task.next_due, index);
}

void Scheduler::Dispatch(size_t index, TickTime tick) {
  pool_.Submit([this, index, tick] {
    Task* task = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      task = tasks_[index].get();
    }
    task->run(tick);
    std::lock_guard<std::mutex> lock(mu_);
    if (task->pending) {
      const TickTime next = *task->pending;
      task->pending.reset();
      Dispatch(index, next);
    } else {
      task->running = false;
    }
  });
}

}  // namespace exporter
