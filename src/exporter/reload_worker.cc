/*
 * Submit queues a connection and starts a thread if none is running; Run takes the whole queue,
 * reloads once without the lock and gives each connection's loop the result.
 */
#include "exporter/reload_worker.h"

#include <event2/event.h>

namespace exporter {

bool ReloadWorker::Submit(Loop* loop, uint64_t conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  waiting_.push_back({loop, conn});
  if (running_) return true;
  // The last thread has left its loop and takes no lock again: joining it here is short.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ReloadWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // Joined without the lock, which Run needs to finish.
  if (thread_.joinable()) thread_.join();
}

void ReloadWorker::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_ && !waiting_.empty()) {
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
  // Cleared under the same lock that ended the loop, so a later Submit starts a new thread.
  running_ = false;
}

}  // namespace exporter
