// file_count: how many files a directory holds (optionally one extension, optionally only
// those older than a span), counted by a find/ls pipeline.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"

namespace metrics {

struct paramsFileCount {
  std::string Component{};
  std::string Dir{};
  std::string Filetype{};
  std::string CutoffTime{};
};

class FileCount final : public Metric {
 public:
  FileCount(Test test, paramsFileCount params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* files_count_ = nullptr;
  TestIdentity test_;
  paramsFileCount params_;
};
std::unique_ptr<Metric> NewFileCount(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& FileCountDoc();

// The counting pipeline for a directory, a filetype ("all" or empty for every file) and a span:
// find with -mmin for a non-zero span, a plain ls for the zero span.
std::string FileCountCommand(const std::string& dir, const std::string& filetype,
                             std::chrono::nanoseconds modified_before);

}  // namespace metrics
