// POST /-/reload off the event threads: a reload takes as long as building every test, and a
// loop waiting for it would hold every scrape on that loop.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "exporter/http_loop.h"
#include "platform/result.h"

namespace exporter {

// One reload at a time. Requests that come while one runs wait for the next, and all of them
// share it: a flood of requests costs back-to-back reloads at most, never a queue of them, and
// every request is answered by a reload that started after it came. The thread runs only while
// there are reloads to run.
class ReloadWorker {
 public:
  explicit ReloadWorker(std::function<platform::Result<void>()> reload)
      : reload_(std::move(reload)) {}
  ~ReloadWorker() { Stop(); }
  ReloadWorker(const ReloadWorker&) = delete;
  ReloadWorker& operator=(const ReloadWorker&) = delete;

  // The answer reaches the connection's loop (Loop::reloaded) and wakes it. False once stopping.
  bool Submit(Loop* loop, uint64_t conn);
  // Ends the thread after the reload under way; requests still waiting get no answer.
  void Stop();

 private:
  struct Waiter {
    Loop* loop;
    uint64_t conn;
  };
  void Run();

  std::function<platform::Result<void>()> reload_;
  std::mutex mu_;  // guards all below
  std::vector<Waiter> waiting_;
  bool running_ = false;  // the thread is on its way through waiting_
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace exporter
