/*
 * Runs host programs through Runner() and cuts the wanted value out of their output.
 * ExecuteBashCommand hands a line to the shell, while ExecuteCommand and GetEC2Metadata pass
 * arguments straight to a program. The pillar, keepalived and environment lookups build on
 * ExecuteBashCommand and answer with an empty string when there is nothing to read. GetInt and
 * GetFloat log text they cannot parse and return 0, and RoundUpFloat rounds towards positive
 * infinity.
 */
#include "helpers/host_facts.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/strconv.h"
#include "platform/text/textutil.h"

namespace helpers {

// The shell parses the whole string, so callers must quote values from elsewhere, as
// GetOpensipsMasterIP does with ShellQuote. A result that FailedByExitStatus does not count as
// failed comes back as ok with its output, so callers check for empty output too.
CommandOutcome ExecuteBashCommand(const std::string& commandtoexec) {
  CommandResult r = Runner().Run({"/bin/sh", "-c", commandtoexec});
  if (r.FailedByExitStatus()) {
    Logobj().Error("Unable to execute command",
                   {{"command", commandtoexec}, {"exitCode", r.exit_status}});
    return {false, ""};
  }
  return {true, std::move(r.output)};
}

CommandOutcome ExecuteCommand(const std::string& commandname,
                              const std::vector<std::string>& commandarg) {
  std::vector<std::string> argv{commandname};
  argv.insert(argv.end(), commandarg.begin(), commandarg.end());
  CommandResult r = Runner().Run(argv);
  if (r.FailedByExitStatus()) {
    Logobj().Error("Unable to execute command",
                   {{"command", commandname}, {"exitCode", r.exit_status}});
    return {false, "error"};
  }
  return {true, std::move(r.output)};
}

namespace {

// The result has at least one part, even for an empty string, so taking part 0 needs no check.
// "a:b" gives two parts, and "a:" gives "a" and an empty one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

std::string TrimChar(const std::string& s, char c) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return s.substr(b, e - b);
}

std::string TrimOneNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::string QueryPillarValue(const std::string& attrname) {
  const CommandOutcome r =
      ExecuteBashCommand("salt-call --out raw -l quiet pillar.get " + attrname);
  if (!r.ok) {
    Logobj().Error(Sprintln({"salt-call API failed while querying attribute :", attrname}));
    return "error";
  }
  // Raw output is a one-entry map: {'local': 'value'}. Output with no colon at all carries no
  // value and is reported like an empty answer.
  if (r.output.empty() || r.output.find(':') == std::string::npos) {
    Logobj().Error(Sprintln({"Pillar file does not contain attribute :", attrname}));
    return "";
  }
  // Part 1 exists because a colon was found above. {'local': 'abc'} splits to " 'abc'}", then to "
  // 'abc'", and trimming leaves abc.
  const std::string value = Split(Split(r.output, ':')[1], '}')[0];
  return TrimChar(platform::TrimSpace(value), '\'');
}

std::string GetOpensipsRole() {
  // A pipeline's status is awk's, so a missing file shows up as empty output rather than a
  // failure.
  const CommandOutcome r =
      ExecuteBashCommand("cat /opt/korrin/run/keepalived.status | tail -n 1 | awk '{print ($1)}'");
  if (!r.ok || r.output.empty()) return "";
  return TrimOneNewline(r.output);
}

std::string GetOpensipsMasterIP() {
  std::string prefix = QueryPillarValue("network");
  if (prefix.empty()) return "";
  std::erase(prefix, '\'');
  // The prefix comes from the pillar: quoted so it can only ever be one shell word.
  const CommandOutcome r = ExecuteBashCommand(
      "salt -S " + ShellQuote(prefix + ".141") +
      " cmd.run 'cat /opt/korrin/run/keepalived.status' | tail -n 1 | awk '{print ($1)}'");
  if (!r.ok || r.output.empty()) return "";
  // Only the .141 node is asked: MASTER picks it, and any other non-empty answer picks .142.
  return prefix + (TrimOneNewline(r.output) == "MASTER" ? ".141" : ".142");
}

std::string GetEnvironmentTag() {
  const CommandOutcome r = ExecuteBashCommand("cat /home/korrin/env_prefix");
  if (!r.ok || r.output.empty() ||
      r.output.find("No such file or directory") != std::string::npos) {
    return "";
  }
  return Split(r.output, ' ')[0];
}

platform::Result<std::string> GetEC2Metadata(const std::string& option) {
  CommandResult r = Runner().Run({"ec2metadata", option});
  if (r.FailedByExitStatus()) {
    Logobj().Error("Unable to execute ec2metadata command",
                   {{"command", option}, {"exitCode", r.exit_status}});
    return platform::Error{r.ErrorText()};
  }
  return std::move(r.output);
}

int64_t GetInt(const std::string& inp) {
  const platform::Result<int64_t> v = platform::ParseInt64(inp);
  if (!v) {
    Logobj().Error(Sprintln({"Error converting string to integer", v.error()}));
    return 0;
  }
  return *v;
}

double GetFloat(const std::string& inp) {
  const platform::Result<float> v = platform::ParseFloat32(inp);
  if (!v) {
    Logobj().Error(Sprintln({"Error converting string to float", v.error()}));
    return 0;
  }
  return static_cast<double>(*v);
}

// Negative input moves towards zero: at two places 1.231 gives 1.24 and -1.239 gives -1.23.
double RoundUpFloat(double input, int places) {
  const double p = std::pow(10.0, places);
  return std::ceil(input * p) / p;
}

}  // namespace helpers
