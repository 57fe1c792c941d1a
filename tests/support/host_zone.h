// Pins the host time zone for a test.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace testing_support {

// Pins the host zone so zone abbreviations and local readings are the same everywhere.
class HostZone {
 public:
  explicit HostZone(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~HostZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace testing_support
