// The service manager's watchdog: pings at half its period, but only while every part that must
// keep moving (the scheduler's timer, each HTTP event loop) has shown progress within the period.
// A part that is stuck stops the pings, and the manager restarts the service. The parts show
// progress at least once a second when idle, so a period of a few seconds or more is meant.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "exporter/systemd_notify.h"

namespace exporter {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether every part has made progress since the time given.
  using Progressed = std::function<bool(Clock::time_point since)>;

  Watchdog(const SystemdNotifier* notifier, std::chrono::microseconds period,
           Progressed progressed);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Stop();

 private:
  void Run();

  const SystemdNotifier* notifier_;
  const std::chrono::microseconds period_;
  const Progressed progressed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace exporter
