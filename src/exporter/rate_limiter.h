// The web configuration's rate_limit: a token bucket over every request the endpoint reads.
#pragma once

#include <chrono>
#include <mutex>

#include "exporter/web_config.h"

namespace exporter {

// Holds burst tokens and gains one every interval; a request takes one or is refused. This is
// the bucket of Go's golang.org/x/time/rate Limiter.Allow, which the shared format names: it
// starts full, and a burst of 0 refuses everything.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(RateLimit limit, Clock::time_point now = Clock::now())
      : limit_(limit), tokens_(static_cast<double>(limit.burst)), last_(now) {}
  const RateLimit& limit() const { return limit_; }
  bool Allow(Clock::time_point now = Clock::now());

 private:
  const RateLimit limit_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace exporter
