/*
 * Counts recent INVITE lines and those whose "started" call event is missing or late. Run works
 * only on the MASTER: it greps the INVITE log once, takes a call id and a stamp from each line,
 * and searches the event log again for each INVITE inside the window. Events found are compared
 * with the INVITE's time plus a tolerance, and both totals are published at the end. Init has to
 * run first, since the gauge pointers are null until then.
 */
#include "metrics/logs/call_events_missed.h"

#include <optional>
#include <vector>

#include "helpers/host_facts.h"
#include "metrics/logs/log_entries.h"
#include "metrics/logs/run_window.h"
#include "metrics/params.h"
#include "platform/gotime/duration.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/strconv.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder call_events_missed = nullptr;
helpers::GaugeHolder number_of_invites = nullptr;

// Names of the current and the rotated log: grep puts one of them before each line when it
// searches several files. Their characters, not the names, are stripped.
constexpr std::string_view kPrefixChars = "/var/log/opensips/opensips.log.1:";

// Drops characters of set from both ends and keeps those in the middle: with the set "/:", "/a:b:"
// becomes "a:b". Text made up only of such characters gives "".
std::string TrimChars(const std::string& s, std::string_view set) {
  const size_t begin = s.find_first_not_of(set);
  if (begin == std::string::npos) return "";
  const size_t end = s.find_last_not_of(set);
  return s.substr(begin, end - begin + 1);
}

// The digits of `"time":"<digits>",` in the content text, or "" when they cannot be cut out.
std::string TimeDigits(const std::string& content) {
  // For `"time":"1700000000000000",` the copy starts at `time`, so the colon is at 5 and the comma
  // at 24. The digits begin at 7, past the colon and the opening quote, and 24 - 1 - 7 = 16 of
  // them are taken, which leaves out the closing quote.
  const size_t at = content.find("time");
  if (at == std::string::npos) return "";
  const std::string from = content.substr(at);
  const size_t colon = from.find(':');
  const size_t comma = from.find(',');
  // This test also rejects a comma that stands before the colon, and it keeps the unsigned length
  // below from wrapping round to a huge value. An empty value such as `time":"",` passes and
  // yields "".
  if (colon == std::string::npos || comma == std::string::npos) return "";
  // Digits start two past the colon and end one before the comma; anything shorter holds none.
  if (comma < colon + 3) return "";
  return from.substr(colon + 2, comma - 1 - (colon + 2));
}

}  // namespace

// Both arguments become part of a shell line as they are, so the caller does any quoting the
// pattern needs. A failed search returns the same "" as empty output: for the INVITE log that
// means no INVITEs, for the event log a missed event.
std::string searchText(const std::string& logFile, const std::string& toSearch) {
  helpers::CommandOutcome r =
      helpers::ExecuteBashCommand("grep --exclude='*.gz' -P " + toSearch + " " + logFile);
  if (!r.ok) {
    helpers::Logobj().Error("Can not execute command");
    return "";
  }
  // The output is a member of r rather than a whole local, so without the explicit move it would
  // be copied.
  return std::move(r.output);
}

CallIdStamp scanForCallId(const std::string& line) {
  const std::vector<std::string> fields = SplitAll(line, " ");
  // Index 9 is read below, so at least ten fields are needed. The empty result for a shorter line
  // makes Run log an error and go on to the next line.
  if (fields.size() < 10) return {};
  const std::string& id = fields[9];
  // The last character goes whatever it is: "abc," gives "abc", and a field of one character gives
  // an empty id, which Run rejects.
  return {id.empty() ? "" : id.substr(0, id.size() - 1), TrimChars(fields[0], kPrefixChars)};
}

Time getCallEventTime(const std::string& line) {
  const std::vector<std::string> fields = Fields(line);
  size_t content = 0;
  bool found = false;
  // The loop does not stop at a match, so the last "content:" in the line wins over earlier ones.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == "content:") {
      content = i;
      found = true;
    }
  }
  // The marker has to have a word before it and a word after it. Only that next word is searched,
  // so a time that follows a blank inside the content is not found.
  if (!found || content == 0 || content + 1 >= fields.size()) return Time();
  const std::string digits = TimeDigits(fields[content + 1]);
  const platform::Result<int64_t> micros = platform::ParseInt64(digits);
  if (digits.empty() || !micros) return Time();
  // The value is in microseconds, and the integer division drops the fraction: 1700000000999999
  // becomes second 1700000000. An event can therefore seem up to a second earlier than it was, but
  // not later.
  return Time::Unix(*micros / 1000000).In(Time::Loc::kLocal);
}

bool isEventWithinTimeInterval(const std::string& line, const Time& call_time,
                               std::chrono::nanoseconds tolerance) {
  const Time event_time = getCallEventTime(line);
  // An event whose time cannot be read is taken as on time, so it leaves an error entry but does
  // not raise the missed count.
  if (event_time.IsZero()) {
    helpers::Logobj().Error(" Could not get timestamp from call event");
    return true;
  }
  // The limit itself is still on time: for a call at 10:00:00 and a tolerance of 5s, an event at
  // 10:00:05 passes and one at 10:00:06 does not. There is no lower limit, so an event earlier
  // than the call passes too.
  if (event_time > call_time.Add(tolerance)) {
    helpers::Logobj().Warn("Call Event Time: " + event_time.String() +
                           " Call Time: " + call_time.String());
    return false;
  }
  return true;
}

CallEventsMissed::CallEventsMissed(Test test, paramsMiseedCallEvents params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewCallEventsMissed(const Test& test) {
  // Both spans are kept as text here. Run parses them each time and uses the same text as label
  // values.
  paramsMiseedCallEvents p;
  DecodeParamsOrLog(test.Params, "paramsMiseedCallEvents",
                    {{"logName", &p.LogName},
                     {"component", &p.Component},
                     {"grepText", &p.GrepText},
                     {"duration", &p.Duration},
                     {"timeFormat", &p.TimeFormat},
                     {"eventLog", &p.EventLog},
                     {"flushDelayInterval", &p.FlushDelayInterval}});
  return std::make_unique<CallEventsMissed>(test, std::move(p));
}

void CallEventsMissed::Init(const std::string& subsystem, const std::string& name_space) {
  call_events_missed_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "call_events_missed", "call_events_missed", call_events_missed,
      {"metric_name", "metric_type", "component", "duration", "flush_delay_interval"},
      "Missed call events");
  // This gauge has no flush_delay_interval label, because the tolerance affects only which events
  // are missed. The value lists at the end of Run have to follow these two label orders.
  number_of_invites_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "number_of_invites", "call_events_missed", number_of_invites,
      {"metric_name", "metric_type", "component", "duration"}, "Number of INVITE's");
}

void CallEventsMissed::Run(TickerTime tick) {
  auto& log = helpers::Logobj();
  const std::string& name = test_.Name;
  const std::string& type = test_.Type;
  const helpers::Fields ids = {{"name", name}, {"type", type}};
  LogRunningTest(test_, tick);
  // Leaving here touches neither gauge, so an instance that stops being MASTER does not overwrite
  // its last counts with zeros.
  if (helpers::GetOpensipsRole() != "MASTER") {
    log.Debug("Not a MASTER opensips instance", ids);
    return;
  }
  // A span that does not parse counts as zero.
  const std::chrono::nanoseconds span =
      ReadSpanOrLog(test_, params_.Duration).value_or(std::chrono::nanoseconds{});
  const std::chrono::nanoseconds tolerance =
      ReadSpanOrLog(test_, params_.FlushDelayInterval, "Unable to parse FlushDelayInterval")
          .value_or(std::chrono::nanoseconds{});

  const LineStamps stamps(test_, params_.TimeFormat);
  int64_t invites = 0;
  int64_t missed = 0;
  const std::string invites_text = searchText(params_.LogName, params_.GrepText);
  ForEachLine(invites_text, [&](std::string_view view) {
    const CallIdStamp found = scanForCallId(std::string(view));
    // The return leaves only the callback, so a line that cannot be split is skipped and counted
    // in neither total.
    if (found.call_id.empty() || found.stamp.empty()) {
      log.Error("Could not get call id and timestamp", ids);
      return;
    }
    // Each INVITE is held to a window that ends as it is read.
    const std::optional<Time> call_time = stamps.InWindow(ComputeRunWindow(span), found.stamp);
    // An INVITE without a usable time in the window is dropped before the event search, which
    // spares a grep and keeps it out of both totals.
    if (!call_time) return;
    // The call id comes from a log line: the whole expression is one shell word, so nothing in
    // the log can change the command (inside the expression the id keeps its meaning).
    const std::string expression = "(?=.*" + found.call_id + ")(?=.*started)";
    // Both lookaheads start from the same position, so an event line matches whether the id stands
    // before or after "started". For the id abc the expression is (?=.*abc)(?=.*started), whose
    // parentheses would mean something to the shell if they were not quoted.
    const std::string events = searchText(params_.EventLog, helpers::ShellQuote(expression));
    if (events.empty()) {
      log.Warn("Could not find call event", ids);
      ++missed;
    } else {
      // Each event line found is judged by itself. An INVITE with one timely and two late events
      // adds 2 to missed, so missed can be larger than invites.
      for (const std::string& event : ScanLines(events)) {
        if (!isEventWithinTimeInterval(event, *call_time, tolerance)) {
          log.Warn("Call event is not within acceptable time range ", ids);
          ++missed;
        }
      }
    }
    // Reached for found, late and missing events alike, so this is the total the missed count can
    // be compared with.
    ++invites;
  });
  log.Debug("call_events_missed stats", {{"name", name},
                                         {"type", type},
                                         {"number_of_invites", invites},
                                         {"call_events_missed", missed}});
  // Both gauges are set even when the totals are 0, so a quiet run replaces the counts of an
  // earlier one.
  call_events_missed_->Set(
      {name, type, params_.Component, params_.Duration, params_.FlushDelayInterval},
      static_cast<double>(missed));
  number_of_invites_->Set({name, type, params_.Component, params_.Duration},
                          static_cast<double>(invites));
}

std::map<std::string, helpers::GaugeVec*> CallEventsMissed::Values() const {
  return {{"call_events_missed", call_events_missed_}, {"number_of_invites", number_of_invites_}};
}

const CheckDoc& CallEventsMissedDoc() {
  static const CheckDoc doc{
      .group = "logs",
      .summary =
          "on the master OpenSIPS load balancer: INVITEs of the last span whose \"started\" call "
          "event is missing or late",
      .params =
          {
              {"logName",
               "OpenSIPS log file or files to search for INVITEs, spliced into a shell line "
               "(wildcards work)",
               "nothing is found: both counts 0"},
              {"component", "value of the `component` label", "empty label value"},
              {"grepText",
               "Perl-compatible pattern selecting the INVITE lines, spliced into the shell line "
               "unchanged (quote it for the shell)",
               "`grep` fails: both counts 0"},
              {"duration", kWindowDurationMeaning,
               "\"Unable to parse duration\"; the run goes on with the zero span"},
              {"timeFormat",
               "name of a time format (see \"Time formats\"); matched exactly, case included, for "
               "the INVITE lines' stamps",
               "every INVITE line logs \"Unable to parse time\""},
              {"eventLog",
               "event log file or files searched for the call events, spliced into the shell line",
               "every INVITE counts as missed"},
              {"flushDelayInterval",
               "how late a call event may come after its INVITE; a span: decimal numbers with "
               "units ns, us, ms, s, m, h (90s, 5m, 1h30m, 1.5h); 0 alone is the zero span",
               "\"Unable to parse FlushDelayInterval\"; zero tolerance"},
          },
      .gauges =
          {
              {"call_events_missed", "missing plus late call events of the run"},
              {"number_of_invites", "INVITE lines of the run whose stamp lay in the window"},
          },
      .reads =
          "reads /opt/korrin/run/keepalived.status (acts only on the MASTER); runs `grep "
          "--exclude='*.gz' -P` through the shell on `logName` and `eventLog`",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
