/*
 * Counts the log lines that match a search and carry a stamp inside the run's window. Run parses
 * the span, has SearchLine build either a local grep or one sent through salt, fixes the window,
 * runs the command and filters its output line by line. With the pattern "6xx" it also tallies the
 * lines by destination address for the log. Init has to come before Run, which sets the gauge
 * through a pointer that is null until then.
 */
#include "metrics/logs/error_check.h"

#include <chrono>
#include <optional>
#include <vector>

#include "helpers/host_facts.h"
#include "metrics/logs/line_stamp.h"
#include "metrics/logs/log_entries.h"
#include "metrics/logs/run_window.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {
helpers::GaugeHolder errors_count = nullptr;
// Compared exactly, so "6XX" is searched for as an ordinary word.
constexpr char kSixXx[] = "6xx";
}  // namespace

std::string parseIPattr(const std::string& line) {
  for (const std::string& field : Fields(line)) {
    // The rfind call with position 0 tests only the start of the field, so "XIP=..." does not
    // match. The value ends at a second equals sign: "IP=a=b" gives "a".
    if (field.rfind("IP=", 0) == 0) return SplitAll(field, "=")[1];
  }
  return "";
}

std::string mapToString(const std::map<std::string, int64_t>& counts) {
  std::string out;
  for (const auto& [address, count] : counts) out += address + ":" + std::to_string(count) + ";";
  return out;
}

errorCheck::errorCheck(Test test, paramsErrorCheck params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewErrorCheck(const Test& test) {
  paramsErrorCheck p;
  DecodeParamsOrLog(test.Params, "paramsErrorCheck",
                    {{"logName", &p.LogName},
                     {"grepText", &p.GrepText},
                     {"duration", &p.Duration},
                     {"timeFormat", &p.TimeFormat},
                     {"searchNode", &p.SearchNode},
                     {"component", &p.Component}});
  return std::make_unique<errorCheck>(test, std::move(p));
}

void errorCheck::Init(const std::string& subsystem, const std::string& name_space) {
  // The error_text label carries the configured search text, "6xx" included, and not the pattern
  // that stands in for it in the command. Run has to pass its values in this order.
  errors_count_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "errors_count", "errors_check", errors_count,
      {"metric_name", "metric_type", "error_text", "duration", "component"},
      "Checks errors with given text in given log file");
}

std::optional<std::string> errorCheck::SearchLine(bool six_xx) const {
  // Both settings have to match for the remote search; if only one does, the local log is
  // searched.
  if (params_.SearchNode != "opensips" || params_.Component != "salt-master") {
    return "grep -w " + params_.GrepText + " " + params_.LogName;
  }
  const std::string address = helpers::GetOpensipsMasterIP();
  if (address.empty()) {
    helpers::Logobj().Error("Unable to get opensips master ip",
                            {{"name", test_.Name}, {"type", test_.Type}});
    return std::nullopt;
  }
  // The address comes from the pillar and a remote answer: one shell word whatever it holds.
  const std::string target = "salt -S " + helpers::ShellQuote(address) + " cmd.run 'grep -w ";
  // The pattern contains a space, so it has double quotes of its own inside the single-quoted
  // command, which keep it one word when the minion's shell splits the line. It matches "s=603 D"
  // but not "s=503 D".
  if (six_xx) return target + "\"s=6[0-9][0-9] D\" " + params_.LogName + "'";
  return target + params_.GrepText + " " + params_.LogName + "'";
}

void errorCheck::Run(TickerTime tick) {
  const std::optional<std::chrono::nanoseconds> span =
      StartWindowedRun(test_, tick, params_.Duration);
  // A span that cannot be used and an unknown master address both end the run before the gauge is
  // set, so the earlier value stays. A search that fails or finds nothing goes on and sets 0.
  if (!span) return;
  const bool six_xx = params_.GrepText == kSixXx;
  const std::optional<std::string> line = SearchLine(six_xx);
  if (!line) return;
  // Fixed before the command starts, so the lines are all held to the same window however long the
  // search takes.
  const RunWindow window = OpenRunWindow(test_, *span);

  const helpers::CommandOutcome found = helpers::ExecuteBashCommand(*line);
  const LineStamps stamps(test_, params_.TimeFormat);
  std::map<std::string, int64_t> per_destination;
  int64_t counted = 0;
  int64_t parsed = 0;
  if (found.ok && !found.output.empty()) {
    // A remote answer is headed by the minion's name; 6xx mode always drops that first line.
    bool skip = six_xx;
    ForEachLine(found.output, [&](std::string_view view) {
      if (skip) {
        skip = false;
        return;
      }
      ++parsed;
      const std::string text(view);
      // A line outside the window has already been added to parsed. With the header dropped, 6xx
      // output of four lines of which one is recent gives parsed 3 and counted 1.
      if (!stamps.InWindow(window, FirstFieldStamp(text))) return;
      if (six_xx) {
        const std::string address = parseIPattr(TrimSpace(text));
        // A line without an address is left out of the tally but still counted below, so the
        // destination counts can add up to less than counted.
        if (!address.empty()) ++per_destination[address];
      }
      ++counted;
    });
  }
  auto& log = helpers::Logobj();
  std::string tovrels;
  // Only 6xx lines inside the window raise this warning. In other modes tovrels stays empty in the
  // debug entry.
  if (six_xx && counted >= 1) {
    tovrels = mapToString(per_destination);
    log.Warn("errors_count stats 6xx count is non-zero",
             {{"name", test_.Name}, {"lines_counted", counted}, {"tovrelslist", tovrels}});
  }
  log.Debug("errors_count stats", {{"name", test_.Name},
                                   {"type", test_.Type},
                                   {"lines_counted", counted},
                                   {"lines_parsed", parsed},
                                   {"tovrelslist", tovrels}});
  errors_count_->Set(
      {test_.Name, test_.Type, params_.GrepText, params_.Duration, params_.Component},
      static_cast<double>(counted));
}

std::map<std::string, helpers::GaugeVec*> errorCheck::Values() const {
  return {{"errors_count", errors_count_}};
}

const CheckDoc& ErrorCheckDoc() {
  static const CheckDoc doc{
      .group = "logs",
      .summary = "how many lines of a log contain a word within the last span",
      .params =
          {
              {"logName", "log file or files, spliced into a shell line unchanged (wildcards work)",
               "`grep` reads nothing: 0"},
              {"grepText",
               "the word searched for (`grep -w`), spliced into the shell line unchanged; \"6xx\" "
               "counts SIP 6xx answers of the load balancer",
               "`grep -w` without a word fails: 0"},
              kWindowDurationDoc,
              {"timeFormat",
               "name of a time format (see \"Time formats\"); matched exactly, case included; the "
               "stamp is the line's first word",
               "every line logs \"Unable to parse time\""},
              {"searchNode",
               "\"opensips\" together with `component` \"salt-master\" searches the master load "
               "balancer's log through `salt`",
               "the local log is searched"},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"errors_count", "number of found lines whose stamp lies in the window"},
          },
      .reads =
          "runs `grep -w WORD FILES` through the shell, or `salt -S ADDRESS cmd.run 'grep -w ...'` "
          "for the remote search",
      .notes =
          "The search text is split by the shell: a text with spaces searches its first word in "
          "files named by the rest. The stamp is the first space-free word of the line, so syslog "
          "stamps (\"Dec 17 13:00:00\") cannot be read with any format.",
  };
  return doc;
}

}  // namespace metrics
