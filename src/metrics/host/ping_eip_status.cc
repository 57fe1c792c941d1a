/*
 * Publishes whether a ping status file reads REACHABLE, and logs an error on each tick when it
 * does not. The factory fills the parameters, Init obtains the gauge, and Run passes the file's
 * first line through one exact comparison into that gauge. Init has to precede Run, since the
 * gauge pointer starts as null.
 */
#include "metrics/host/ping_eip_status.h"

#include "metrics/host/read_statusfile.h"
#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
// File-scope, so instances of this check share it; each Init hands it to RegisterGaugeVec.
helpers::GaugeHolder ping_eip_status = nullptr;
}  // namespace

PingEipStatus::PingEipStatus(Test test, paramsPingEipStatus params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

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
  // The match is on the whole line and case-sensitive: "REACHABLE\n" gives 1, "Reachable" gives 0,
  // and so does the empty optional of a failed read.
  const int status = line == "REACHABLE" ? 1 : 0;
  ping_eip_status_->Set({test_.Name, test_.Type, params_.Component, params_.Filepath}, status);
  // This entry comes on top of what ReadFirstLine logged: a file that does not open yields three
  // error entries per tick, an empty file two, and one reading "UNREACHABLE" just this one.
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

const CheckDoc& PingEipStatusDoc() {
  // A function-local static, so callers may keep the reference after the call returns.
  static const CheckDoc doc{
      .group = "status files",
      .summary = "whether the Elastic IP ping status file says REACHABLE",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
              {"filepath", "path of the ping status file", "the open fails: 0"},
          },
      .gauges =
          {
              {"ping_eip_status", "1 when the first line is exactly \"REACHABLE\", else 0"},
          },
      .reads = "reads the first line of `filepath`",
      .notes = "Its entries go to standard error only, and its debug entries are never written.",
  };
  return doc;
}

}  // namespace metrics
