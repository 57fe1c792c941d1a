/*
 * Runs pgrep on each tick and publishes whether it printed anything. The configured name serves
 * both as the pgrep pattern and as the process_name label. Init must run first to supply the gauge
 * pointer that Run sets. A tick on which pgrep counts as failed by its exit status is logged and
 * leaves the gauge untouched.
 */
#include "metrics/host/process_check.h"

#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"

namespace metrics {

namespace {
// One holder for the whole program, passed to RegisterGaugeVec by the Init of each instance.
helpers::GaugeHolder process_up = nullptr;
}  // namespace

processCheck::processCheck(Test test, paramsProcessCheck params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewProcessCheck(const Test& test) {
  paramsProcessCheck p;
  DecodeParamsOrLog(test.Params, "paramsProcessCheck",
                    {{"processName", &p.ProcessName}, {"component", &p.Component}});
  // The constructor takes its arguments by value: test is copied, leaving the caller's object
  // unchanged, while p is moved because nothing here needs it afterwards.
  return std::make_unique<processCheck>(test, std::move(p));
}

void processCheck::Init(const std::string& subsystem, const std::string& name_space) {
  process_up_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "process_up", "process_check", process_up,
      {"metric_name", "metric_type", "component", "process_name"}, "Is process running");
}

void processCheck::Run(TickerTime /*tick*/) {
  // The pattern travels as one argument with no shell in between, so characters such as "|" or a
  // blank reach pgrep as they were configured.
  const helpers::CommandResult pgrep = helpers::Runner().Run({"pgrep", params_.ProcessName});
  if (pgrep.FailedByExitStatus()) {
    helpers::Logobj().Error("Unable to execute pgrep command", {{"name", test_.Name},
                                                                {"type", test_.Type},
                                                                {"err", pgrep.ErrorText()},
                                                                {"exitCode", pgrep.exit_status}});
    // Returning before Set keeps the value of the last tick that got past this check.
    return;
  }
  // The output is tested only for being empty and the ids are not parsed: "812\n" and "812\n940\n"
  // both give 1.
  const int up = pgrep.output.empty() ? 0 : 1;
  // Label values go by position, so their order has to match the names listed in Init.
  process_up_->Set({test_.Name, test_.Type, params_.Component, params_.ProcessName}, up);
  if (up == 0) {
    helpers::Logobj().Error(
        "process_check",
        {{"name", test_.Name}, {"processname", params_.ProcessName}, {"process_up", up}});
  }
  helpers::Logobj().Debug("process_check",
                          {{"name", test_.Name}, {"type", test_.Type}, {"process_up", up}});
}

std::map<std::string, helpers::GaugeVec*> processCheck::Values() const {
  return {{"process_up", process_up_}};
}

const CheckDoc& ProcessCheckDoc() {
  // Initialized once, on the first call, and alive until the program ends.
  static const CheckDoc doc{
      .group = "processes",
      .summary = "whether any process matches a name pattern",
      .params =
          {
              {"processName",
               "pattern given to `pgrep` (an extended regular expression matched against process "
               "names)",
               "an empty pattern is handed to `pgrep`"},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"process_up",
               "1 when `pgrep` printed a process id, else 0 (also when `pgrep` cannot be started)"},
          },
      .reads = "runs `pgrep PATTERN` directly (no shell)",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
