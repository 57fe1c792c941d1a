#include "metrics/host/keepalived_status.h"

#include "metrics/host/read_statusfile.h"
#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
helpers::GaugeHolder keepalived_status = nullptr;
}  // namespace

KeepalivedStatus::KeepalivedStatus(Test test, paramsKeepalivedStatus params)
    : test_(WithoutParams(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewKeepalivedStatus(const Test& test) {
  paramsKeepalivedStatus p;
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
  const int status = line == "MASTER" || line == "BACKUP" ? 1 : 0;
  keepalived_status_->Set({test_.Name, test_.Type, params_.Component, params_.Filepath}, status);
  log.Debug("keepalived_status",
            {{"name", test_.Name}, {"type", test_.Type}, {"keepalived_status", status}});
}

std::map<std::string, helpers::GaugeVec*> KeepalivedStatus::Values() const {
  return {{"keepalived_status", keepalived_status_}};
}

}  // namespace metrics
