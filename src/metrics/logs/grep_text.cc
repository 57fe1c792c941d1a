#include "metrics/logs/grep_text.h"

#include <chrono>
#include <vector>

#include "metrics/logs/line_stamp.h"
#include "metrics/logs/log_entries.h"
#include "metrics/logs/run_window.h"
#include "metrics/params.h"
#include "platform/gotime/layout.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {
helpers::GaugeHolder lines_counted = nullptr;
}  // namespace

GrepText::GrepText(Test test, paramsGrepText params)
    : test_(WithoutParams(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewGrepText(const Test& test) {
  paramsGrepText p;
  DecodeParamsOrLog(test.Params, "ParamsGrepText",
                    {{"logName", &p.LogName},
                     {"grepText", &p.GrepText},
                     {"duration", &p.Duration},
                     {"timeFormat", &p.TimeFormat},
                     {"component", &p.Component}});
  return std::make_unique<GrepText>(test, std::move(p));
}

void GrepText::Init(const std::string& subsystem, const std::string& name_space) {
  lines_counted_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "grep_text", "grep_text", lines_counted,
      {"metric_name", "metric_type", "greptext", "duration", "component"},
      "Get the number of occurences of a string within a log that is inside a time range");
}

void GrepText::Run(TickerTime tick) {
  auto& log = helpers::Logobj();
  const std::string& name = test_.Name;
  const std::string& type = test_.Type;
  log.Debug("Running test",
            {{"name", name}, {"type", type}, {"tick", Time::FromSystemClock(tick).String()}});
  std::chrono::nanoseconds span{};
  if (!ReadSpanOrLog(name, type, params_.Duration, &span)) return;
  const RunWindow window = ComputeRunWindow(span);
  LogTimeWindow(name, type, window, span);

  // Run directly, no shell: the pattern and the file name reach grep as they are written.
  const helpers::CommandResult grep =
      helpers::Runner().Run({"grep", params_.GrepText, params_.LogName});
  if (grep.FailedByExitStatus()) {
    log.Error("Unable to execute grep command", {{"name", name},
                                                 {"type", type},
                                                 {"grepText", params_.GrepText},
                                                 {"logName", params_.LogName},
                                                 {"err", grep.ErrorText()},
                                                 {"exitCode", grep.exit_status}});
    return;
  }

  const std::string layout = LayoutFor(params_.TimeFormat);
  int64_t parsed = 0;
  int64_t counted = 0;
  ForEachLine(grep.output, [&](std::string_view view) {
    ++parsed;
    const StampText stamp = BracketOrFirstFieldStamp(std::string(view));
    Time when;
    std::string err;
    if (!ParseBracketOrFirstField(layout, stamp, &when, &err)) {
      LogUnableToParseTime(name, type, err, stamp.text, params_.TimeFormat);
      return;
    }
    if (InTimeSpan(window.start, window.end, when)) ++counted;
  });
  log.Debug("grep_text stats", {{"name", name},
                                {"type", type},
                                {"lines_counted", counted},
                                {"lines_parsed", parsed},
                                {"greptext", params_.GrepText}});
  lines_counted_->Set({name, type, params_.GrepText, params_.Duration, params_.Component},
                      static_cast<double>(counted));
}

std::map<std::string, helpers::GaugeVec*> GrepText::Values() const {
  return {{"lines_counted", lines_counted_}};
}

}  // namespace metrics
