// Runs code that must end by itself within a bound (a call cut at its run's deadline), with the
// bound enforced on the test's side: a call that overruns fails the test instead of holding it
// for as long as the call's own, much longer, bounds.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace testing_support {

// Runs fn on a thread of its own (a run's deadline is the calling thread's) and waits at most
// `limit` for it: whether it ended in time. An overrunning fn is still joined before this
// returns, as it uses the caller's objects.
template <typename Fn>
bool EndsWithin(std::chrono::steady_clock::duration limit, Fn&& fn) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread runner([&fn, &done] {
    std::forward<Fn>(fn)();
    done.set_value();
  });
  const bool in_time = ended.wait_for(limit) == std::future_status::ready;
  runner.join();
  return in_time;
}

}  // namespace testing_support
