/*
 * Turns the first line of a keepalived state file into a 0/1 gauge. The factory decodes the
 * parameters into a struct that the check then owns, Init registers the gauge and stores its
 * pointer, and each Run reads the file afresh and sets the value. Init must come before Run, which
 * writes through a pointer that is null until then.
 */
#include "metrics/host/keepalived_status.h"

#include "metrics/host/read_statusfile.h"
#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
helpers::GaugeHolder keepalived_status = nullptr;
}  // namespace

KeepalivedStatus::KeepalivedStatus(Test test, paramsKeepalivedStatus params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewKeepalivedStatus(const Test& test) {
  paramsKeepalivedStatus p;
  // Decoding writes through pointers into p, so it has to finish before p is moved from below. A
  // parameter left undecoded stays an empty string; an empty filepath makes the open fail and Run
  // report 0.
  DecodeParamsOrLog(test.Params, "paramsKeepalivedStatus",
                    {{"component", &p.Component}, {"filepath", &p.Filepath}},
                    helpers::DefaultLogger());
  return std::make_unique<KeepalivedStatus>(test, std::move(p));
}

void KeepalivedStatus::Init(const std::string& subsystem, const std::string& name_space) {
  keepalived_status_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "keepalived_status", "keepalived_status", keepalived_status,
      {"metric_name", "metric_type", "component", "filepath"},
      "Checks if keepalived.status file content is 'MASTER' or 'BACKUP'");
}

// Either role is healthy; FAULT, lower case or stray blanks are not.
void KeepalivedStatus::Run(TickerTime /*tick*/) {
  helpers::Logger& log = helpers::DefaultLogger();
  const std::optional<std::string> line = ReadFirstLine(params_.Filepath, log);
  // An empty optional equals neither text, so an unreadable or empty file also gives 0.
  // ReadFirstLine has already cut the line ending: "MASTER\r\n" arrives as "MASTER" and gives 1,
  // while "MASTER " gives 0.
  const int status = line == "MASTER" || line == "BACKUP" ? 1 : 0;
  keepalived_status_->Set({test_.Name, test_.Type, params_.Component, params_.Filepath}, status);
  log.Debug("keepalived_status",
            {{"name", test_.Name}, {"type", test_.Type}, {"keepalived_status", status}});
}

std::map<std::string, helpers::GaugeVec*> KeepalivedStatus::Values() const {
  return {{"keepalived_status", keepalived_status_}};
}

const CheckDoc& KeepalivedStatusDoc() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const CheckDoc doc{
      .group = "status files",
      .summary = "whether the keepalived state file says MASTER or BACKUP",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
              {"filepath", "path of the keepalived state file", "the open fails: 0"},
          },
      .gauges =
          {
              {"keepalived_status",
               "1 when the first line is exactly \"MASTER\" or \"BACKUP\", else 0"},
          },
      .reads = "reads the first line of `filepath`",
      .notes = "Its entries go to standard error only, and its debug entries are never written.",
  };
  return doc;
}

}  // namespace metrics
