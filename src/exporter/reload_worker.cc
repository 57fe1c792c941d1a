#include "exporter/reload_worker.h"

#include <event2/event.h>

namespace exporter {

bool ReloadWorker::Submit(Loop* loop, uint64_t conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  waiting_.push_back({loop, conn});
  cv_.notify_one();
  return true;
}

void ReloadWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void ReloadWorker::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::vector<Waiter> batch;
    batch.swap(waiting_);
    lock.unlock();
    const platform::Result<void> result = reload_();
    for (const Waiter& w : batch) {
      {
        std::lock_guard<std::mutex> loop_lock(w.loop->mu);
        w.loop->reloaded.emplace_back(w.conn, result);
      }
      event_active(w.loop->wake, EV_READ, 0);
    }
    lock.lock();
  }
}

}  // namespace exporter
