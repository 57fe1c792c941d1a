/*
 * Runs a thread that asks about progress twice a period and pings when there was some, until Stop
 * wakes and joins it.
 */
#include "exporter/watchdog.h"

#include <pthread.h>

#include <utility>

namespace exporter {

Watchdog::Watchdog(const SystemdNotifier* notifier, std::chrono::microseconds period,
                   Progressed progressed)
    : notifier_(notifier), period_(period), progressed_(std::move(progressed)) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "watchdog");
    Run();
  });
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    // Runs with mu_ held, so progressed_ must not call Stop, which would wait for the same mutex.
    if (progressed_(now - period_)) notifier_->Watchdog();
    cv_.wait_until(lock, now + period_ / 2, [this] { return stopping_; });
  }
}

}  // namespace exporter
