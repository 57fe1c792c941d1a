/*
 * Refills the bucket on demand from the time elapsed, so no timer runs.
 */
#include "exporter/rate_limiter.h"

#include <algorithm>

namespace exporter {

bool RateLimiter::Allow(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (now > last_) {
    // Half a second of a 2 s interval gains 0.25 token.
    const double gained = std::chrono::duration<double>(now - last_).count() /
                          std::chrono::duration<double>(limit_.interval).count();
    tokens_ = std::min(static_cast<double>(limit_.burst), tokens_ + gained);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace exporter
