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
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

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
    const platform::Result<Time> when = ParseBracketOrFirstField(layout, stamp);
    if (!when) {
      LogUnableToParseTime(name, type, when.error(), stamp.text, params_.TimeFormat);
      return;
    }
    if (InTimeSpan(window.start, window.end, *when)) ++counted;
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

const CheckDoc& GrepTextDoc() {
  static const CheckDoc doc{
      .group = "logs",
      .summary = "how many lines of a log match a pattern within the last span",
      .params =
          {
              {"logName", "path of the log file: one literal name (no shell, no wildcards)",
               "`grep` fails and the run ends with \"Unable to execute grep command\""},
              {"grepText", "pattern handed to `grep` (a basic regular expression)",
               "matches every line"},
              {"duration",
               "length of the window that ends at the run; a span: decimal numbers with units ns, "
               "us, ms, s, m, h (90s, 5m, 1h30m, 1.5h); 0 alone is the zero span",
               "not a span: \"Unable to parse duration\" and nothing is published"},
              {"timeFormat",
               "name of a time format (see \"Time formats\"); matched exactly, case included; the "
               "stamp is the text inside a leading \"[...]\", else the line's first word",
               "no line's stamp can be read: every line logs \"Unable to parse time\""},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"grep_text", "number of matching lines whose stamp lies in the window"},
          },
      .reads = "runs `grep PATTERN FILE` directly (no shell)",
      .notes =
          "A stamp in brackets is read in the host's zone, any other in UTC; a syslog stamp (\"Dec "
          "17 13:00:00 host ...\") has spaces, so only a bracketed one can be read.",
  };
  return doc;
}

}  // namespace metrics
