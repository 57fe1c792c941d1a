/*
 * Counts the processes that match a pattern and have "-D" in their command line. Run asks pgrep
 * for the ids, reads each command line through a separate cat of /proc, and sets the gauge once
 * after the last id. A command that fails by its exit status ends the tick before that point, so a
 * partial count is not published. Init must have stored the gauge pointer before Run is called.
 */
#include "metrics/host/process_count.h"

#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder count = nullptr;
}  // namespace

ProcessCount::ProcessCount(Test test, paramsProcessCount params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewProcessCount(const Test& test) {
  paramsProcessCount p;
  // The struct's fields are filled in place through these pointers; a key that is not decoded
  // leaves its field empty.
  DecodeParamsOrLog(test.Params, "paramsProcessCount",
                    {{"process", &p.Process}, {"component", &p.Component}});
  return std::make_unique<ProcessCount>(test, std::move(p));
}

void ProcessCount::Init(const std::string& subsystem, const std::string& name_space) {
  count_ = helpers::RegisterGaugeVec(subsystem, name_space, "process_count", "process_count", count,
                                     {"metric_name", "metric_type", "component", "process_name"},
                                     "Number of process instances");
}

void ProcessCount::Run(TickerTime /*tick*/) {
  auto& log = helpers::Logobj();
  const helpers::CommandResult pgrep = helpers::Runner().Run({"pgrep", params_.Process});
  if (pgrep.FailedByExitStatus()) {
    log.Error("Unable to execute `pgrep` command", {{"name", test_.Name},
                                                    {"type", test_.Type},
                                                    {"err", pgrep.ErrorText()},
                                                    {"exitCode", pgrep.exit_status}});
    return;
  }
  int64_t matches = 0;
  for (const std::string& pid : ScanLines(pgrep.output)) {
    // Starts one cat for each id, so the cost of a tick grows with the number of matches: 20 ids
    // mean 21 commands, pgrep included.
    const helpers::CommandResult cat = helpers::Runner().Run({"cat", "/proc/" + pid + "/cmdline"});
    if (cat.FailedByExitStatus()) {
      log.Error("Unable to execute `cat /proc/<pid>/cmdline` command",
                {{"name", test_.Name},
                 {"type", test_.Type},
                 {"err", cat.ErrorText()},
                 {"exitCode", cat.exit_status}});
      // A process may exit between pgrep and this read, and its /proc entry goes with it. With ids
      // 812, 940 and 951, a failure at 940 drops what 812 added, skips 951 and leaves the gauge at
      // its earlier value.
      return;
    }
    // A plain substring test that adds at most one for each process: "-Da=1 -Db=2" counts once,
    // and an argument such as "--no-Delay" counts too.
    if (cat.output.find("-D") != std::string::npos) ++matches;
  }
  count_->Set({test_.Name, test_.Type, params_.Component, params_.Process},
              static_cast<double>(matches));
  log.Debug("process_count", {{"name", test_.Name}, {"type", test_.Type}, {"count", matches}});
}

std::map<std::string, helpers::GaugeVec*> ProcessCount::Values() const {
  // The map key is "count", whereas Init registers the gauge as "process_count".
  return {{"count", count_}};
}

const CheckDoc& ProcessCountDoc() {
  // Kept in a static so that the returned reference outlives the call.
  static const CheckDoc doc{
      .group = "processes",
      .summary = "how many processes matching a pattern carry \"-D\" on their command line",
      .params =
          {
              {"process", "pattern given to `pgrep`", "an empty pattern is handed to `pgrep`"},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"process_count",
               "number of matching processes whose command line contains the two characters "
               "\"-D\""},
          },
      .reads = "runs `pgrep PATTERN`, then `cat /proc/PID/cmdline` for each process id",
      .notes =
          "Only command lines containing \"-D\" anywhere are counted: a matching process started "
          "without it counts 0.",
  };
  return doc;
}

}  // namespace metrics
