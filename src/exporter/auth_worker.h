// Basic authentication off the event threads: the credentials a request carries, and the one
// thread that checks them against bcrypt hashes, with admission per source address.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "exporter/http_loop.h"
#include "exporter/web_config.h"

namespace exporter {

// user and password from "Authorization: Basic <base64 of user:password>", as Go reads them.
bool BasicCredentials(const std::string* header, std::string* user, std::string* password);

// A request waiting for its bcrypt check. Its connection is named by id: it may be gone by the
// time the answer is decided.
struct PendingAuth {
  uint64_t conn;
  Loop* loop;
  std::shared_ptr<BasicAuth> auth;  // the users in force when the request came
  std::string address;              // the source address's key
  std::string user;
  std::string password;
  ~PendingAuth() { explicit_bzero(password.data(), password.size()); }
};

// Runs bcrypt checks off the event threads, one at a time (a flood costs one core at most).
// Waiting checks queue by source address and the addresses take turns, so a flooding address waits
// behind its own queue, not in front of everyone's; each failure from an address holds its next
// check back a little longer. Credentials already known good never wait here.
class AuthWorker {
 public:
  AuthWorker() : thread_([this] { Run(); }) {}
  ~AuthWorker() { Stop(); }
  AuthWorker(const AuthWorker&) = delete;
  AuthWorker& operator=(const AuthWorker&) = delete;

  // Beyond these, a check is not queued: the request is answered 503 (it was not verified, so
  // it must not be refused as if it were wrong).
  static constexpr size_t kMaxWaitingPerAddress = 4;
  static constexpr size_t kMaxWaiting = 256;

  enum class Submitted { kQueued, kBusy, kStopping };
  Submitted Submit(std::unique_ptr<PendingAuth> p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Submitted::kStopping;
    if (waiting_ >= kMaxWaiting) return Submitted::kBusy;
    Source& source = sources_[p->address];
    if (source.waiting.size() >= kMaxWaitingPerAddress) return Submitted::kBusy;
    if (source.waiting.empty()) turns_.push_back(p->address);
    source.waiting.push_back(std::move(p));
    ++waiting_;
    cv_.notify_one();
    return Submitted::kQueued;
  }
  // Refuses what is still waiting and ends the thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Source {
    std::deque<std::unique_ptr<PendingAuth>> waiting;
    int failures = 0;
    Clock::time_point not_before;  // held back after failures
  };
  // Failed checks remembered per address at most; past it, addresses without waiting checks are
  // forgotten.
  static constexpr size_t kMaxSources = 4096;

  static void Decide(const PendingAuth& p, bool accepted) {
    {
      std::lock_guard<std::mutex> lock(p.loop->mu);
      p.loop->decided.push_back({p.conn, accepted});
    }
    event_active(p.loop->wake, EV_READ, 0);
  }

  // 100 ms after one failure, doubling to 1 s.
  static Clock::duration Penalty(int failures) {
    const auto delay = std::chrono::milliseconds(100 << std::min(failures - 1, 4));
    return std::min<Clock::duration>(delay, std::chrono::seconds(1));
  }

  // The next check whose address may go now, taken from its queue; the address goes to the back
  // of the turns. nullptr with *wake_at set when every address waiting is held back.
  std::unique_ptr<PendingAuth> Next(Clock::time_point* wake_at) {
    const Clock::time_point now = Clock::now();
    *wake_at = Clock::time_point::max();
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      Source& source = sources_[*it];
      if (source.not_before > now && !stopping_) {
        *wake_at = std::min(*wake_at, source.not_before);
        continue;
      }
      std::unique_ptr<PendingAuth> p = std::move(source.waiting.front());
      source.waiting.pop_front();
      --waiting_;
      std::string address = std::move(*it);
      turns_.erase(it);
      if (!source.waiting.empty()) turns_.push_back(std::move(address));
      return p;
    }
    return nullptr;
  }

  void Record(const std::string& address, bool accepted) {
    if (sources_.size() > kMaxSources) {
      for (auto it = sources_.begin(); it != sources_.end();) {
        it = it->second.waiting.empty() ? sources_.erase(it) : std::next(it);
      }
    }
    Source& source = sources_[address];
    source.failures = accepted ? 0 : source.failures + 1;
    source.not_before = accepted ? Clock::time_point() : Clock::now() + Penalty(source.failures);
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stopping_ && waiting_ == 0) return;
      Clock::time_point wake_at;
      std::unique_ptr<PendingAuth> p = Next(&wake_at);
      if (p == nullptr) {
        if (waiting_ == 0) {
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, wake_at);
        }
        continue;
      }
      if (stopping_) {
        Decide(*p, false);
        continue;
      }
      lock.unlock();
      const bool accepted = p->auth->Check(p->user, p->password);
      Decide(*p, accepted);
      lock.lock();
      Record(p->address, accepted);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Source> sources_;
  std::deque<std::string> turns_;  // addresses with waiting checks, next first
  size_t waiting_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace exporter
