// file_last_modified: whether a file changed within a span, and how many hours ago it did.
#pragma once

#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"
#include "platform/result.h"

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
  TestIdentity test_;
  paramsFileLastModified params_;
};
std::unique_ptr<Metric> NewFileLastModified(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& FileLastModifiedDoc();

// Nanoseconds since the epoch, wide enough for any time a file system records: a 64-bit count
// ends in 2262, and "now minus a span" may lie almost 300 years either side of now.
using WideNanos = __int128;

WideNanos WideNow();

struct LastModified {
  bool within{};
  WideNanos mod_time{};
};

// Reads path's status (following links) and tells whether it was modified no earlier than
// now minus the span `before`; a span that cannot be read counts as zero. Fails with the
// status read's error text.
platform::Result<LastModified> LastModifiedWithin(const std::string& path,
                                                  const std::string& before);

// (now - then) in hours with fraction, negative for a time in the future. The difference is
// held to the longest span there is (about 292 years either way), as the hours of one.
double HoursSince(WideNanos then, WideNanos now);

}  // namespace metrics
