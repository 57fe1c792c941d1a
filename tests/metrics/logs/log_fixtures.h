// Time-stamp texts relative to now for log fixtures.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace logs_testing {

inline time_t SecondsAgo(std::chrono::seconds ago) {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
}

// "2026-01-02T15:04:05Z"
inline std::string Rfc3339Ago(std::chrono::seconds ago) {
  const time_t t = SecondsAgo(ago);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "Jan  2 15:04:05" in the host zone, no year.
inline std::string LocalStampAgo(std::chrono::seconds ago) {
  const time_t t = SecondsAgo(ago);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

// A file in a fresh temporary directory, removed with it.
class TempLog {
 public:
  explicit TempLog(const std::string& content) : path_(dir_.Write("app.log", content)) {}
  const std::string& path() const { return path_; }

 private:
  testing_support::TempDir dir_;
  std::string path_;
};

}  // namespace logs_testing
