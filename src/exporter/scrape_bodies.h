// Scrape answers: the exposition rendered for /metrics, shared by the clients waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace exporter {

// A scrape body rendered less than this long ago answers later scrapes too.
constexpr auto kReuseBody = std::chrono::milliseconds(100);

// Scrape bodies still held for clients (beyond the ones kept for reuse) past this many bytes:
// no new body is rendered, and scrapes get the newest one rendered already.
constexpr size_t kMaxQueuedBodyBytes = 64 << 20;

// Scrape bodies: rendered at most once per kReuseBody per encoding, and shared, never copied,
// by every client answered from one rendering. The bytes of bodies still held are counted so that
// slow clients cannot make the server hold an unbounded number of them.
class ScrapeBodies {
 public:
  using Body = std::shared_ptr<const std::string>;
  ScrapeBodies() : held_(std::make_shared<Held>()) {}

  // A body, rendered now or shared. Without may_render, or while too many bytes are held, the
  // newest one rendered, however old; nullptr when there is none and too many bytes are held
  // (released() is called once enough are given back).
  Body Get(bool gzip, bool may_render = true);
  // The next scrape renders afresh (after a reload).
  void Forget() {
    for (Cached& cached : cached_) {
      std::lock_guard<std::mutex> lock(cached.mu);
      cached.body.reset();
      cached.size = 0;
    }
  }
  // Called (from any thread) when bytes are given back after Get returned nullptr.
  void OnReleased(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(held_->mu);
    held_->released = std::move(f);
  }
  // Bytes of bodies freed since the last call.
  size_t TakeFreed() { return held_->freed.exchange(0); }

 private:
  struct Held {
    std::atomic<size_t> bytes{0};
    std::atomic<size_t> freed{0};
    std::atomic<bool> starved{false};
    std::mutex mu;  // guards released
    std::function<void()> released;
    void Release(size_t size) {
      bytes -= size;
      freed += size;
      if (!starved.exchange(false)) return;
      std::lock_guard<std::mutex> lock(mu);
      if (released) released();
    }
  };
  struct Cached {
    std::mutex mu;
    Body body;
    std::atomic<size_t> size{0};
    std::chrono::steady_clock::time_point rendered;
  };
  std::shared_ptr<Held> held_;  // shared with the bodies, which may outlive this
  Cached cached_[2];
};

// Counts a scrape answered 200 in the handler's family (once RegisterHandlerMetrics ran).
void CountScrapeAnswered();

}  // namespace exporter
