// file_last_modified: whether a file changed within a span, and how many hours ago it did.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "metrics/metrics.h"

namespace metrics {

struct paramsFileLastModified {
  std::string Component{};
  std::string Filepath{};
  std::string Duration{};
};

class FileLastModified final : public Metric {
 public:
  FileLastModified(Test test, paramsFileLastModified params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* is_changed_ = nullptr;
  helpers::GaugeVec* changed_hours_ago_ = nullptr;
  Test test_;
  paramsFileLastModified params_;
};
std::unique_ptr<Metric> NewFileLastModified(const Test& test);

struct LastModified {
  bool within{};
  std::chrono::system_clock::time_point mod_time{};
  std::string error{};  // the status read's failure; empty when it worked
};

// Reads path's status (following links) and tells whether it was modified no earlier than
// now minus the span `before`; a span that cannot be read counts as zero.
LastModified LastModifiedWithin(const std::string& path, const std::string& before);

// (now - then) in hours with fraction, negative for a time in the future.
double HoursSince(std::chrono::system_clock::time_point then,
                  std::chrono::system_clock::time_point now);

}  // namespace metrics
