#include "exporter/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "exporter/command.h"
#include "support/fakes.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

// Collects run start times and lets a test hold runs open.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::vector<TickTime> ticks;
  std::atomic<int> concurrent{0};
  std::atomic<int> max_concurrent{0};

  void Record(TickTime tick, std::chrono::milliseconds hold) {
    const int now = ++concurrent;
    int prev = max_concurrent.load();
    while (now > prev && !max_concurrent.compare_exchange_weak(prev, now)) {
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      starts.push_back(std::chrono::steady_clock::now());
      ticks.push_back(tick);
    }
    cv.notify_all();
    std::this_thread::sleep_for(hold);
    --concurrent;
  }
  size_t WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, limit, [&] { return starts.size() >= n; });
    return starts.size();
  }
};

TEST(Scheduler, FirstRunComesOnePeriodAfterAdd) {
  Recorder rec;
  Scheduler s;
  const auto added = std::chrono::steady_clock::now();
  s.Add(200ms, [&](TickTime t) { rec.Record(t, 0ms); });
  ASSERT_GE(rec.WaitFor(1, 5s), 1u);
  EXPECT_GE(rec.starts[0] - added, 200ms);
}

// A run slower than its period is followed at once by exactly one run (the pending tick), not by
// one run per missed tick, and runs of one test never overlap.
TEST(Scheduler, SlowRunKeepsOnePendingTickAndNeverOverlaps) {
  Recorder rec;
  std::atomic<int> runs{0};
  {
    Scheduler s;
    s.Add(50ms, [&](TickTime t) {
      // The first run lasts about seven periods.
      rec.Record(t, ++runs == 1 ? 350ms : 0ms);
    });
    rec.WaitFor(2, 5s);
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_GE(rec.starts.size(), 2u);
  EXPECT_EQ(rec.max_concurrent.load(), 1);
  // The second run starts right after the slow one ended, carrying the first dropped tick's time.
  const auto gap = rec.starts[1] - rec.starts[0];
  EXPECT_GE(gap, 350ms);
  EXPECT_LT(rec.ticks[1], rec.ticks[0] + 150ms);
  // Had every missed tick been kept, about seven runs would follow back to back; with one slot
  // at most the pending run (and one tick landing right at the boundary) follow at once.
  size_t burst = 0;
  for (const auto& start : rec.starts) {
    if (start >= rec.starts[1] && start < rec.starts[1] + 30ms) ++burst;
  }
  EXPECT_LE(burst, 2u);
}

TEST(Scheduler, BlockedRunBlocksOnlyItsOwnTest) {
  Recorder rec;
  std::mutex gate;
  gate.lock();
  std::atomic<int> blocked_runs{0};
  auto s = std::make_unique<Scheduler>();
  s->Add(30ms, [&](TickTime) {
    ++blocked_runs;
    std::lock_guard<std::mutex> wait(gate);  // never returns until released
  });
  s->Add(30ms, [&](TickTime t) { rec.Record(t, 0ms); });
  EXPECT_GE(rec.WaitFor(5, 5s), 5u);
  EXPECT_EQ(blocked_runs.load(), 1);
  gate.unlock();
  s.reset();
}

TEST(Scheduler, IdleWorkersGoAway) {
  std::atomic<int> runs{0};
  Scheduler s(50ms);
  for (int i = 0; i < 200; ++i) s.Add(std::chrono::hours(1), [&](TickTime) { ++runs; });
  // 200 configured tests with nothing due: the timer thread alone.
  EXPECT_EQ(s.Threads(), 1u);
}

// The largest accepted freq is about 292 years in nanoseconds: adding it to the clock must not
// wrap round into the past (which made such a test run at once and the timer spin).
TEST(Scheduler, PeriodTooLongForTheClockSaturatesInsteadOfWrapping) {
  Recorder rec;
  std::atomic<int> huge_runs{0};
  {
    Scheduler s;
    s.Add(std::chrono::seconds(kMaxFreqSeconds), [&](TickTime) { ++huge_runs; });
    s.Add(20ms, [&](TickTime t) { rec.Record(t, 0ms); });
    EXPECT_GE(rec.WaitFor(5, 5s), 5u);
  }
  EXPECT_EQ(huge_runs.load(), 0);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(SaturatingAdd(now, std::chrono::nanoseconds::max()),
            std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(SaturatingAdd(now, 1s), now + 1s);
}

// A thread that cannot be created costs that tick (logged and counted as dropped), not the
// process; the next tick tries again.
TEST(Scheduler, ThreadCreationFailureDropsTheTickAndTheNextTickRetries) {
  testing_support::LogCapture logs;
  Recorder rec;
  std::atomic<int> refused{0};
  std::atomic<uint64_t> dropped{0};
  {
    Scheduler s(10s, [&](std::function<void()> fn) {
      if (refused.fetch_add(1) < 2) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      std::thread(std::move(fn)).detach();
    });
    Scheduler::TaskPlan plan;
    plan.name = "web-up";
    plan.period = 20ms;
    plan.run = [&](TickTime t) { rec.Record(t, 0ms); };
    plan.dropped = [&](uint64_t n) { dropped += n; };
    s.Add(std::move(plan));
    EXPECT_GE(rec.WaitFor(1, 5s), 1u);
  }
  EXPECT_GE(dropped.load(), 2u);
  const auto entry = logs.Find("Unable to start a thread for a test run");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fields.at("name"), "web-up");
  EXPECT_NE(entry->fields.at("err"), "");
}

TEST(Scheduler, TicksDuringASlowRunBeyondThePendingOneAreCountedAsDropped) {
  Recorder rec;
  std::atomic<uint64_t> dropped{0};
  std::atomic<int> runs{0};
  {
    Scheduler s;
    Scheduler::TaskPlan plan;
    plan.period = 30ms;
    plan.run = [&](TickTime t) { rec.Record(t, ++runs == 1 ? 300ms : 0ms); };
    plan.dropped = [&](uint64_t n) { dropped += n; };
    s.Add(std::move(plan));
    rec.WaitFor(2, 5s);
  }
  EXPECT_GE(dropped.load(), 1u);
}

// A replaced plan's last run finishes (and its stopped callback runs) before the new plan runs.
TEST(Scheduler, ReplaceWaitsForTheOldRunAndRemoveStopsTheTask) {
  std::mutex gate;
  gate.lock();
  std::mutex mu;
  std::vector<std::string> events;
  const auto note = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  };
  const auto count = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    return std::count(events.begin(), events.end(), e);
  };
  Scheduler s;
  std::atomic<bool> old_started{false};
  const auto id = s.Add(20ms, [&](TickTime) {
    if (old_started.exchange(true)) return;
    note("old");
    std::lock_guard<std::mutex> wait(gate);
  });
  for (int i = 0; i < 500 && !old_started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(old_started);
  Scheduler::TaskPlan plan;
  plan.period = 20ms;
  plan.run = [&](TickTime) { note("new"); };
  s.Replace(id, std::move(plan), [&] { note("stopped"); });
  std::this_thread::sleep_for(100ms);  // several new periods pass while the old run holds on
  EXPECT_EQ(count("stopped"), 0);
  EXPECT_EQ(count("new"), 0);
  gate.unlock();
  for (int i = 0; i < 500 && count("new") < 2; ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "old");
    EXPECT_EQ(events[1], "stopped");
    EXPECT_EQ(events[2], "new");
  }
  std::atomic<bool> removed{false};
  s.Remove(id, [&] { removed = true; });
  for (int i = 0; i < 500 && !removed; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(removed);
  const auto after = count("new");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("new"), after);
}

// Short jobs share the base workers however many arrive at once; a job that holds its worker
// past the blocked threshold gets the queue a new worker, so hung jobs starve nothing.
TEST(WorkerPool, ShortJobsShareTheBaseWorkersAndBlockedJobsAddWorkers) {
  WorkerPool pool(50ms, {}, {.base_workers = 2, .looks_blocked = 30ms});
  std::atomic<int> done{0};
  size_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(pool.Submit([&] { ++done; }));
    most = std::max(most, pool.Workers());
  }
  for (int i = 0; i < 1000 && done < 2000; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 2000);
  EXPECT_LE(most, 3u);  // the two base workers and at most the watcher

  std::mutex gate;
  gate.lock();
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(pool.Submit([&] {
      ++started;
      std::lock_guard<std::mutex> wait(gate);
    }));
  }
  for (int i = 0; i < 1000 && started < 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started.load(), 5);
  gate.unlock();
  for (int i = 0; i < 1000 && pool.Workers() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Workers(), 0u);
}

TEST(WorkerPool, NoWorkerAtAllDropsTheJob) {
  WorkerPool pool(50ms, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  const platform::Result<void> submitted = pool.Submit([] {});
  EXPECT_FALSE(submitted);
  EXPECT_NE(submitted.error(), "");
  EXPECT_EQ(pool.Workers(), 0u);
}

}  // namespace
}  // namespace exporter

namespace exporter {
namespace {

class Throwing final : public metrics::Metric {
 public:
  void Init(const std::string&, const std::string&) override {}
  void Run(metrics::TickerTime) override {
    ++runs;
    if (runs == 1) throw std::runtime_error("boom");
    throw 42;
  }
  std::map<std::string, helpers::GaugeVec*> Values() const override { return {}; }
  int runs = 0;
};

TEST(RunGuarded, ExceptionsAreLoggedAndTheTestKeepsRunning) {
  testing_support::LogCapture logs;
  Throwing check;
  RunGuarded(check, "bad", "process_check", {});
  RunGuarded(check, "bad", "process_check", {});
  EXPECT_EQ(check.runs, 2);
  const auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].line,
            "level=error msg=\"Test run failed\" err=boom name=bad type=process_check\n");
  EXPECT_EQ(entries[1].fields.at("err"), "unknown exception");
}

}  // namespace
}  // namespace exporter
