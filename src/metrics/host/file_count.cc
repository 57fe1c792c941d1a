#include "metrics/host/file_count.h"

#include <cstdio>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/gotime/duration.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/strconv.h"

namespace metrics {

namespace {
helpers::GaugeHolder files_count = nullptr;

std::string Pattern(const std::string& filetype) {
  if (filetype.empty() || filetype == "all") return "";
  return "*." + filetype;
}

// Whole minutes plus the leftover as a fraction (exact for spans a double cannot hold whole).
double Minutes(std::chrono::nanoseconds span) {
  constexpr int64_t kMinute = int64_t{60} * 1000 * 1000 * 1000;
  const int64_t d = span.count();
  return static_cast<double>(d / kMinute) +  // NOLINT(bugprone-integer-division): whole part
         static_cast<double>(d % kMinute) / static_cast<double>(kMinute);
}

// Rounded at single precision to a whole number, ties to the even neighbour (90s -> "2",
// 30s -> "0"); printf rounds the exact binary value that way.
std::string MinutesText(double minutes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(static_cast<float>(minutes)));
  return buf;
}

}  // namespace

std::string FileCountCommand(const std::string& dir, const std::string& filetype,
                             std::chrono::nanoseconds modified_before) {
  const std::string pattern = Pattern(filetype);
  const double minutes = Minutes(modified_before);
  // Directory and pattern are the operator's own configuration and go in as written; the ls
  // form appends the pattern directly, so a directory meant for a pattern ends with "/".
  if (minutes == 0) return "ls " + dir + pattern + " | wc -l";
  std::string line = "find " + dir + " -mindepth 1 -type f -mmin +" + MinutesText(minutes);
  if (!pattern.empty()) line += " -name " + pattern;
  return line + " | wc -l";
}

FileCount::FileCount(Test test, paramsFileCount params)
    : test_(WithoutParams(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewFileCount(const Test& test) {
  paramsFileCount p;
  DecodeParamsOrLog(test.Params, "paramsFileCount",
                    {{"component", &p.Component},
                     {"directory", &p.Dir},
                     {"filetype", &p.Filetype},
                     {"modifiedBefore", &p.CutoffTime}});
  return std::make_unique<FileCount>(test, std::move(p));
}

void FileCount::Init(const std::string& subsystem, const std::string& name_space) {
  files_count_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "file_count", "file_count", files_count,
      {"metric_name", "metric_type", "component", "directory_name", "filetype", "modified_ago"},
      "Number of files");
}

void FileCount::Run(TickerTime /*tick*/) {
  std::chrono::nanoseconds span{0};
  std::string err;
  if (!ParseDuration(params_.CutoffTime, &span, &err)) {
    helpers::Logobj().Error("Unable to parse duration.",
                            {{"name", test_.Name}, {"type", test_.Type}, {"err", err}});
    return;
  }
  const std::string line = FileCountCommand(params_.Dir, params_.Filetype, span);
  const helpers::CommandResult r = helpers::Runner().Run({"/bin/sh", "-c", line});
  if (r.FailedByExitStatus()) {
    helpers::Logobj().Error("Unable to execute `ls` command", {{"name", test_.Name},
                                                               {"type", test_.Type},
                                                               {"err", r.ErrorText()},
                                                               {"exitCode", r.exit_status}});
    return;
  }
  // The pipeline ends in wc, so a missing directory or an unmatched pattern reads as 0.
  const int64_t count = platform::ParseInt64(TrimSpace(r.output)).value_or(0);
  files_count_->Set({test_.Name, test_.Type, params_.Component, params_.Dir, params_.Filetype,
                     params_.CutoffTime},
                    static_cast<double>(count));
  helpers::Logobj().Debug("files_count",
                          {{"name", test_.Name}, {"type", test_.Type}, {"count", count}});
  // Files left behind on a recorder are worth a warning.
  if (params_.Component == "tovrel" && count > 0) {
    helpers::Logobj().Warn("files_count",
                           {{"fileType", Pattern(params_.Filetype)}, {"count", count}});
  }
}

std::map<std::string, helpers::GaugeVec*> FileCount::Values() const {
  return {{"file_count", files_count_}};
}

}  // namespace metrics
