/*
 * Counts the lines of one file that grep selects and whose stamp falls in the run's window. Run
 * parses the span, fixes the window, starts grep without a shell and tests each returned line's
 * stamp. The count goes to a gauge that Init has to register first, because its pointer is null
 * until then. A run that cannot get its span or its grep output ends without setting the gauge.
 */
#include "metrics/logs/grep_text.h"

#include <chrono>
#include <optional>
#include <vector>

#include "metrics/logs/line_stamp.h"
#include "metrics/logs/log_entries.h"
#include "metrics/logs/run_window.h"
#include "metrics/params.h"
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
  // The fields start empty and stay text. The duration is parsed in Run, and its original text
  // also serves as a label value.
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
  // The labels include the pattern and the duration, so checks that differ only in these have
  // separate series. Run has to give its values in this order.
  lines_counted_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "grep_text", "grep_text", lines_counted,
      {"metric_name", "metric_type", "greptext", "duration", "component"},
      "Get the number of occurences of a string within a log that is inside a time range");
}

void GrepText::Run(TickerTime tick) {
  const std::optional<std::chrono::nanoseconds> span =
      StartWindowedRun(test_, tick, params_.Duration);
  // Without a span there is no window to test against, so the run stops before grep is started.
  if (!span) return;
  // The window is opened before grep runs, so the time grep takes does not shift it, and the lines
  // are all measured against the same limits.
  const RunWindow window = OpenRunWindow(test_, *span);

  // Run directly, no shell: the pattern and the file name reach grep as they are written.
  auto& log = helpers::Logobj();
  // Each list element reaches grep as one argument. The pattern "call failed" stays a single
  // pattern with a space, where a shell would make the second word a file name.
  const helpers::CommandResult grep =
      helpers::Runner().Run({"grep", params_.GrepText, params_.LogName});
  // A failed grep returns before the gauge is set. The last value therefore stays in place, and
  // the failure shows in the log instead of as a count of 0.
  if (grep.FailedByExitStatus()) {
    log.Error("Unable to execute grep command", {{"name", test_.Name},
                                                 {"type", test_.Type},
                                                 {"grepText", params_.GrepText},
                                                 {"logName", params_.LogName},
                                                 {"err", grep.ErrorText()},
                                                 {"exitCode", grep.exit_status}});
    return;
  }

  const LineStamps stamps(test_, params_.TimeFormat);
  int64_t parsed = 0;
  int64_t counted = 0;
  ForEachLine(grep.output, [&](std::string_view view) {
    // Counted before the stamp is tested, so the debug entry shows how many matches the window
    // left out: five matching lines of which two are recent give lines_parsed 5 and lines_counted
    // 2.
    ++parsed;
    if (stamps.InWindow(window, BracketOrFirstFieldStamp(std::string(view)))) ++counted;
  });
  log.Debug("grep_text stats", {{"name", test_.Name},
                                {"type", test_.Type},
                                {"lines_counted", counted},
                                {"lines_parsed", parsed},
                                {"greptext", params_.GrepText}});
  // Set for a count of 0 too, so matches that have aged out of the window no longer show.
  lines_counted_->Set(
      {test_.Name, test_.Type, params_.GrepText, params_.Duration, params_.Component},
      static_cast<double>(counted));
}

std::map<std::string, helpers::GaugeVec*> GrepText::Values() const {
  // The key here is lines_counted, while the gauge is registered as grep_text, so code that looks
  // it up in this map needs the former.
  return {{"lines_counted", lines_counted_}};
}

const CheckDoc& GrepTextDoc() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const CheckDoc doc{
      .group = "logs",
      .summary = "how many lines of a log match a pattern within the last span",
      .params =
          {
              {"logName", "path of the log file: one literal name (no shell, no wildcards)",
               "`grep` fails and the run ends with \"Unable to execute grep command\""},
              {"grepText", "pattern handed to `grep` (a basic regular expression)",
               "matches every line"},
              kWindowDurationDoc,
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
