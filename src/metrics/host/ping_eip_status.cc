#include "metrics/host/ping_eip_status.h"

#include "metrics/host/read_statusfile.h"
#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
helpers::GaugeHolder ping_eip_status = nullptr;
}  // namespace

PingEipStatus::PingEipStatus(Test test, paramsPingEipStatus params)
    : test_(WithoutParams(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewPingEipStatus(const Test& test) {
  paramsPingEipStatus p;
  DecodeParamsOrLog(test.Params, "paramsPingEipStatus",
                    {{"component", &p.Component}, {"filepath", &p.Filepath}},
                    helpers::DefaultLogger());
  return std::make_unique<PingEipStatus>(test, std::move(p));
}

void PingEipStatus::Init(const std::string& subsystem, const std::string& name_space) {
  ping_eip_status_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "ping_eip_status", "ping_eip_status", ping_eip_status,
      {"metric_name", "metric_type", "component", "filepath"},
      "Checks if ping_eip.status file content is 'REACHABLE'");
}

void PingEipStatus::Run(TickerTime /*tick*/) {
  helpers::Logger& log = helpers::DefaultLogger();
  const std::optional<std::string> line = ReadFirstLine(params_.Filepath, log);
  const int status = line == "REACHABLE" ? 1 : 0;
  ping_eip_status_->Set({test_.Name, test_.Type, params_.Component, params_.Filepath}, status);
  if (status == 0) {
    log.Error("ping_eip_status",
              {{"name", test_.Name}, {"type", test_.Type}, {"ping_eip_status", status}});
  }
  log.Debug("ping_eip_status",
            {{"name", test_.Name}, {"type", test_.Type}, {"ping_eip_status", status}});
}

std::map<std::string, helpers::GaugeVec*> PingEipStatus::Values() const {
  return {{"ping_eip_status", ping_eip_status_}};
}

}  // namespace metrics
