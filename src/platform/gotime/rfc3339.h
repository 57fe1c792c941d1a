// RFC 3339 time stamps as the cloud clients' credential sources write them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace platform {

enum class Rfc3339Rules {
  // Go's time.RFC3339 parsing (the Kubernetes clients): "T" between date and time, "Z" or a
  // numeric zone.
  kGo,
  // The AWS SDKs also take "t" or a space between date and time and a lower-case "z".
  kLenient,
};

// "2024-05-14T08:21:47Z", with optional fractional seconds (ignored) and a numeric zone
// ("+02:00"). Times the clock cannot hold (it counts nanoseconds in 64 bits: 1678 to 2262) are
// held just inside its ends, so a far-future expiry still reads as later than now.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(
    std::string_view text, Rfc3339Rules rules = Rfc3339Rules::kGo);

}  // namespace platform
