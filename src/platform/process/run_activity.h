// What one test run is doing right now, so that the worker pool can tell a blocked run (a hung
// command, a peer that never answers) from one that is merely slow on a busy machine, and the
// bound on commands working at once.
//
// A blocked run deserves a worker of its own: it holds its thread without using a processor.
// A slow run does not: another worker would only start more commands on processors that are
// already busy. Wall time cannot tell the two apart under load; what the run's command (or, with
// no command, its thread) is doing in /proc can.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace helpers {

// The bound on commands working at once, shared by every run in the process. A command whose
// run is found blocked gives its slot back while it stays blocked.
class CommandSlots {
 public:
  explicit CommandSlots(size_t limit);
  CommandSlots(const CommandSlots&) = delete;
  CommandSlots& operator=(const CommandSlots&) = delete;

  void SetLimit(size_t limit);  // 0: twice the processors
  size_t Limit() const;
  // Waits until fewer than Limit() slots are held, then holds one.
  void Acquire();
  // Holds one without waiting: a blocked command that is working again counts again.
  void Reclaim();
  void Release();
  size_t Held() const;
  // Runs waiting in Acquire now.
  size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t limit_;
  size_t held_ = 0;
  size_t waiting_ = 0;
};

// The process's bound: twice the processors unless set (--commands.max-running).
CommandSlots& Slots();
size_t DefaultCommandLimit();

// The record of one run, kept by the thread that runs it. The command runner fills in the
// command; the pool's watcher reads it and marks the run blocked or working.
class RunActivity {
 public:
  RunActivity();  // of the calling thread
  ~RunActivity();
  RunActivity(const RunActivity&) = delete;
  RunActivity& operator=(const RunActivity&) = delete;

  // The record of the calling thread's run, or nullptr outside a pool worker.
  static RunActivity* Current();

  // The runner's side: a slot is held from BeginCommand (which may wait for one) to EndCommand.
  void BeginCommand();
  void CommandStarted(pid_t pgid);
  void EndCommand();

  // The watcher's side.
  enum class State { kWorking, kWaitingForSlot, kBlocked };
  // Looks at the run's thread and its command's process tree. Blocked means: over the last two
  // looks at the same command (or at the thread alone), nothing runnable and no CPU time
  // gained. A run waiting for a slot or spawning is never blocked.
  State Look();
  // A blocked run's command gives back its slot; a working one takes it again.
  void MarkBlocked(bool blocked);
  // The worker's side: a job starts, and returns (the worker may then wait for the pool's lock,
  // which is not blocking on anything outside).
  void JobStarted();
  void JobReturned();
  // The run is over: the next one starts with no looks behind it.
  void RunEnded();
  // Whether a command was begun since the last call: what tells a run that starts commands from
  // one that only reads files and sockets.
  bool TakeCommandsBegun();

 private:
  const pid_t tid_;
  RunActivity* const previous_;
  std::mutex mu_;
  pid_t pgid_ = 0;
  bool waiting_for_slot_ = false;
  bool holds_slot_ = false;
  bool blocked_ = false;
  bool in_job_ = false;
  bool commands_begun_ = false;
  // The watcher's last look (only the watcher and RunEnded touch these, under the pool's lock).
  pid_t looked_at_ = 0;
  uint64_t cpu_ticks_ = 0;
  int idle_looks_ = 0;
};

}  // namespace helpers
