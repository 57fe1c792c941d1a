// read_statusfile: publishes a status file's first line as a label, 1 when it could be read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"
#include "platform/log/log.h"

namespace metrics {

struct paramsReadStatusFile {
  std::string Component{};
  std::string Filepath{};
};

class ReadStatusFile final : public Metric {
 public:
  ReadStatusFile(Test test, paramsReadStatusFile params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* read_status_ = nullptr;
  TestIdentity test_;
  paramsReadStatusFile params_;
};
std::unique_ptr<Metric> NewReadStatusFile(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& ReadStatusFileDoc();

// The file's first line without its line feed (and a carriage return before it); a last line
// without a line feed counts, and a longer line yields its first 4096 bytes. nullopt when the
// file cannot be opened, is empty or cannot be read; failures are logged on log.
std::optional<std::string> ReadFirstLine(const std::string& path, helpers::Logger& log);

}  // namespace metrics
