// The pool under CPU load, with real commands: it grows for blocked runs only, and commands
// working at once stay within their bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "exporter/scheduler.h"
#include "platform/process/command_runner.h"
#include "platform/process/run_activity.h"
#include "support/temp_dir.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

// One busy loop per processor, as a loaded host has them.
class CpuHog {
 public:
  CpuHog() {
    const unsigned n = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~CpuHog() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The most seen of the pool's workers, the commands running and the bound's slots held.
class Peaks {
 public:
  explicit Peaks(const WorkerPool& pool) : pool_(pool), thread_([this] { Watch(); }) {}
  ~Peaks() {
    stop_ = true;
    thread_.join();
  }
  Peaks(const Peaks&) = delete;
  Peaks& operator=(const Peaks&) = delete;

  std::atomic<size_t> workers{0};
  std::atomic<size_t> commands{0};
  std::atomic<size_t> slots{0};

 private:
  static void Raise(std::atomic<size_t>& peak, size_t v) {
    size_t seen = peak.load();
    while (v > seen && !peak.compare_exchange_weak(seen, v)) {
    }
  }
  void Watch() {
    while (!stop_) {
      Raise(workers, pool_.WorkerThreads());
      Raise(commands, helpers::CommandsRunning());
      Raise(slots, helpers::Slots().Held());
      std::this_thread::sleep_for(1ms);
    }
  }
  const WorkerPool& pool_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool WaitUntil(const std::atomic<int>& counter, int want, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (counter.load() < want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return counter.load() >= want;
}

struct PoolCase {
  const char* name;
  size_t base_workers;
  size_t command_limit;
  int hung;        // runs whose command sleeps on a FIFO until the case ends
  int cpu_bound;   // runs whose command keeps a processor busy for about a second
  int short_runs;  // runs of a short command
  // What the pool may hold at most while the runs go on.
  size_t most_workers;
};

// Beside a CPU hog on every processor, so every run is slow: a pool that took slowness for
// blocking would grow here, and start more commands the busier the machine got.
TEST(WorkerPool, GrowsForBlockedRunsOnlyAndBoundsCommandsUnderCpuLoad) {
  const PoolCase cases[] = {
      // Many spawning runs on a loaded machine: no worker beyond the base, commands bounded.
      {"200 short commands", 2, 3, 0, 0, 200, 2},
      // Each hung command gets a worker of its own; the short runs still all finish.
      {"5 hung commands", 2, 3, 5, 0, 50, 2 + 5},
      // A command that works for a second is slow, not blocked: the queue waits for it.
      {"1 busy command", 1, 3, 0, 1, 20, 1},
  };
  CpuHog hog;
  const testing_support::TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string fifo = scratch.Path("hold");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    helpers::Slots().SetLimit(c.command_limit);
    std::atomic<int> short_done{0};
    std::atomic<int> long_done{0};
    {
      WorkerPool pool(5s, {}, {.base_workers = c.base_workers});
      Peaks peaks(pool);
      const auto run = [](const std::string& line) {
        return helpers::ProcessRunner().Run({"/bin/sh", "-c", line});
      };
      for (int i = 0; i < c.hung; ++i) {
        EXPECT_TRUE(pool.Submit([&] {
          run("cat " + helpers::ShellQuote(fifo));
          ++long_done;
        }));
      }
      for (int i = 0; i < c.cpu_bound; ++i) {
        EXPECT_TRUE(pool.Submit([&] {
          run("end=$(($(date +%s) + 2)); while [ $(date +%s) -lt $end ]; do :; done");
          ++long_done;
        }));
      }
      for (int i = 0; i < c.short_runs; ++i) {
        EXPECT_TRUE(pool.Submit([&] {
          EXPECT_EQ(run("echo ok").output, "ok\n");
          ++short_done;
        }));
      }
      EXPECT_TRUE(WaitUntil(short_done, c.short_runs, 60s));
      // The hung commands are all still there, each on a worker of its own (every one of them
      // is running at once), and the short runs did not wait for them.
      if (c.hung > 0) {
        EXPECT_EQ(long_done.load(), 0);
        const auto hung = static_cast<size_t>(c.hung);
        for (int i = 0; i < 3000 && helpers::CommandsRunning() < hung; ++i) {
          std::this_thread::sleep_for(10ms);
        }
        EXPECT_GE(helpers::CommandsRunning(), hung);
      }
      // Writing nothing to the FIFO and closing it ends every reader.
      if (c.hung > 0) ::close(::open(fifo.c_str(), O_WRONLY));
      EXPECT_TRUE(WaitUntil(long_done, c.hung + c.cpu_bound, 60s));
      EXPECT_LE(peaks.workers.load(), c.most_workers);
      EXPECT_LE(peaks.slots.load(), c.command_limit);
      EXPECT_LE(peaks.commands.load(), c.command_limit + static_cast<size_t>(c.hung));
    }
  }
  helpers::Slots().SetLimit(0);
}

// Runs that start no command are taken before the others, and while workers wait for a command
// slot more are added for them: they never wait behind a slot.
TEST(WorkerPool, RunsThatNeedNoCommandNeverWaitBehindRunsWaitingForASlot) {
  helpers::Slots().SetLimit(1);
  std::atomic<int> commands_done{0};
  std::atomic<int> cheap_done{0};
  int commands_done_when_cheap_were = -1;
  {
    WorkerPool pool(5s, {}, {.base_workers = 2});
    Peaks peaks(pool);
    // The first holds the one slot for about two seconds; the others wait for it.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(pool.Submit([&] {
        helpers::ProcessRunner().Run(
            {"/bin/sh", "-c",
             "end=$(($(date +%s) + 2)); while [ $(date +%s) -lt $end ]; do :; done"});
        ++commands_done;
      }));
    }
    while (helpers::Slots().Waiting() == 0) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(pool.Submit([&] { ++cheap_done; }, true));
    }
    EXPECT_TRUE(WaitUntil(cheap_done, 20, 60s));
    commands_done_when_cheap_were = commands_done.load();
    EXPECT_TRUE(WaitUntil(commands_done, 3, 60s));
    EXPECT_LE(peaks.workers.load(), 3u);
    EXPECT_LE(peaks.slots.load(), 1u);
  }
  EXPECT_EQ(commands_done_when_cheap_were, 0);
  helpers::Slots().SetLimit(0);
}

}  // namespace
}  // namespace exporter
