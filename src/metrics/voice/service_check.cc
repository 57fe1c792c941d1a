/*
 * Asks the host for a service's status through the shell and turns the printed text into a 0 or 1
 * gauge. Run first lets ServiceIsOurs decide whether to go on: for Asterisk on the "tovrel"
 * component that consults the salt pillar and may end the run before service_up is touched.
 * Otherwise one status command is tried, then a second if the first gave nothing to judge. Init
 * must have stored both gauge pointers before Run, since ServiceIsOurs and Run write through them
 * unchecked.
 */
#include "metrics/voice/service_check.h"

#include <vector>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder service_up = nullptr;
helpers::GaugeHolder salt_pillar_container_enabled_query_succeeded = nullptr;

// Three services are asked through their own init scripts; another name such as "nginx" becomes
// "status nginx", and Run has a second command ready in case that yields nothing.
std::string StatusLine(const std::string& service) {
  if (service == "asterisk") return "/etc/init.d/asterisk status";
  if (service == "opensips") return "/etc/init.d/opensips status";
  if (service == "redis") return "/etc/init.d/redis status";
  return "status " + service;
}

// Plain substring tests on the whole output: "not running" anywhere wins over "running".
bool ReportsRunning(const helpers::CommandOutcome& r) {
  // "redis is not running" also contains "running", so without the "not running" test a stopped
  // service would count as up. Output with neither text counts as down.
  return r.ok && !r.output.empty() && !Contains(r.output, "not running") &&
         Contains(r.output, "running");
}

}  // namespace

serviceCheck::serviceCheck(Test test, paramsServiceCheck params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewServiceCheck(const Test& test) {
  paramsServiceCheck p;
  DecodeParamsOrLog(test.Params, "paramsServiceRunning",
                    {{"serviceName", &p.ServiceName}, {"component", &p.Component}});
  return std::make_unique<serviceCheck>(test, std::move(p));
}

void serviceCheck::Init(const std::string& subsystem, const std::string& name_space) {
  // The two gauges take different label sets: service_up needs four values including the service
  // name, the pillar gauge only three, so their label lists cannot be shared.
  service_up_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "service_up", "service_check", service_up,
      {"metric_name", "metric_type", "service_name", "component"}, "Is status up/ service running");
  salt_pillar_container_enabled_query_succeeded_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "salt_pillar_container_enabled_query_succeeded", "service_check",
      salt_pillar_container_enabled_query_succeeded, {"metric_name", "metric_type", "component"},
      "Whether salt pillar container_enabled query succeeded");
}

bool serviceCheck::ServiceIsOurs() {
  // Only the pair "asterisk" and "tovrel" needs the pillar; other combinations return here without
  // a query and leave the pillar gauge alone.
  if (params_.ServiceName != "asterisk" || params_.Component != "tovrel") return true;
  const std::string flag = helpers::QueryPillarValue("recorder_attributes:enable_container");
  const std::vector<std::string> labels = {test_.Name, test_.Type, params_.Component};
  // The text "error" and an empty answer are treated alike: the pillar gauge goes to 0 and the run
  // ends without writing service_up, because it is not known where Asterisk should be running.
  if (flag == "error" || flag.empty()) {
    helpers::Logobj().Error(
        "service_check: container_enabled must either be True or False but cannot be "
        "nil(Not acceptable pillar file) or error",
        {{"name", test_.Name}, {"container_enabled", flag}, {"serviceName", params_.ServiceName}});
    salt_pillar_container_enabled_query_succeeded_->Set(labels, 0);
    return false;
  }
  // The query itself worked, hence 1, although the run still ends here without a service_up value.
  if (flag == "True") {
    salt_pillar_container_enabled_query_succeeded_->Set(labels, 1);
    helpers::Logobj().Debug(
        "service_check: For asterisk service when asterisk is running in container "
        "service_status metric is not exported",
        {{"name", test_.Name}, {"container_enabled", flag}, {"serviceName", params_.ServiceName}});
    return false;
  }
  if (flag == "False") salt_pillar_container_enabled_query_succeeded_->Set(labels, 1);
  return true;
}

void serviceCheck::Run(TickerTime /*tick*/) {
  if (!ServiceIsOurs()) return;
  const helpers::CommandOutcome status =
      helpers::ExecuteBashCommand(StatusLine(params_.ServiceName));
  bool up = false;
  // The second command is for a first one that failed or printed nothing. An answer that was read
  // is final: if the first succeeds with "not running", up is false and nothing more is asked.
  if (status.ok && !status.output.empty()) {
    up = ReportsRunning(status);
  } else {
    // This result goes through the same test, so a failure here as well gives 0.
    up = ReportsRunning(helpers::ExecuteBashCommand("service " + params_.ServiceName + " status"));
  }
  const int value = up ? 1 : 0;
  service_up_->Set({test_.Name, test_.Type, params_.ServiceName, params_.Component}, value);
  helpers::Logobj().Debug("service_check", {{"name", test_.Name},
                                            {"type", test_.Type},
                                            {"serviceName", params_.ServiceName},
                                            {"service_up", value}});
  // The gauge is already written, so a service that is down shows both as 0 in the metric and as
  // an error in the log.
  if (!up) {
    helpers::Logobj().Error(
        "service_check failed",
        {{"name", test_.Name}, {"serviceName", params_.ServiceName}, {"service_up", value}});
  }
}

std::map<std::string, helpers::GaugeVec*> serviceCheck::Values() const {
  return {{"service_up", service_up_},
          {"salt_pillar_container_enabled_query_succeeded",
           salt_pillar_container_enabled_query_succeeded_}};
}

// The object is created once, on first use, and the same reference is returned from then on.
const CheckDoc& ServiceCheckDoc() {
  static const CheckDoc doc{
      .group = "voice platform",
      .summary = "whether a service reports itself running",
      .params =
          {
              {"serviceName",
               "service name (asterisk, opensips and redis use their /etc/init.d scripts)",
               "no service is named: 0"},
              {"component",
               "value of the `component` label; \"tovrel\" with serviceName \"asterisk\" first "
               "asks the pillar whether Asterisk runs in a container",
               "empty label value"},
          },
      .gauges =
          {
              {"service_up", "1 when the service reports itself running, else 0"},
              {"salt_pillar_container_enabled_query_succeeded",
               "1 when the pillar answered \"True\" or \"False\", else 0"},
          },
      .reads =
          "runs `/etc/init.d/NAME status` or `service NAME status` through the shell; `salt-call` "
          "for the pillar",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
