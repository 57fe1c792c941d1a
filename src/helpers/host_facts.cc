#include "helpers/host_facts.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "helpers/command_runner.h"
#include "helpers/log.h"

namespace helpers {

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

std::string TrimSpace(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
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
  const std::string value = Split(Split(r.output, ':')[1], '}')[0];
  return TrimChar(TrimSpace(value), '\'');
}

std::string GetOpensipsRole() {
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

MetadataResult GetEC2Metadata(const std::string& option) {
  const CommandResult r = Runner().Run({"ec2metadata", option});
  if (r.FailedByExitStatus()) {
    Logobj().Error("Unable to execute ec2metadata command",
                   {{"command", option}, {"exitCode", r.exit_status}});
    return {"", r.ErrorText()};
  }
  return {r.output, ""};
}

bool ParseInt64(const std::string& s, int64_t* out, std::string* err) {
  const std::string prefix = "strconv.ParseInt: parsing \"" + s + "\": ";
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) {
    *err = prefix + "invalid syntax";
    return false;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *err = prefix + "invalid syntax";
      return false;
    }
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) {
    *err = prefix + "value out of range";
    return false;
  }
  *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Decimal syntax Go accepts: digits with an optional point and exponent, or inf/infinity/nan.
bool WellFormedFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (EqualFold(s, "inf") || EqualFold(s, "infinity") || EqualFold(s, "nan")) return true;
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

template <typename F>
bool ParseFloatAs(const std::string& s, F* out, std::string* err) {
  const std::string prefix = "strconv.ParseFloat: parsing \"" + s + "\": ";
  if (!WellFormedFloat(s)) {
    *err = prefix + "invalid syntax";
    return false;
  }
  std::string_view text = s;
  if (text[0] == '+') text.remove_prefix(1);
  F v{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow quietly gives zero, as strconv does.
    const double approx = std::strtod(std::string(text).c_str(), nullptr);
    if (std::fabs(approx) > 1) {
      *err = prefix + "value out of range";
      return false;
    }
    *out = std::signbit(approx) ? -F{0} : F{0};
    return true;
  }
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    *err = prefix + "invalid syntax";
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseFloat32(const std::string& s, float* out, std::string* err) {
  return ParseFloatAs(s, out, err);
}

bool ParseFloat64(const std::string& s, double* out, std::string* err) {
  return ParseFloatAs(s, out, err);
}

int64_t GetInt(const std::string& inp) {
  int64_t v = 0;
  std::string err;
  if (!ParseInt64(inp, &v, &err)) {
    Logobj().Error(Sprintln({"Error converting string to integer", err}));
    return 0;
  }
  return v;
}

double GetFloat(const std::string& inp) {
  float v = 0;
  std::string err;
  if (!ParseFloat32(inp, &v, &err)) {
    Logobj().Error(Sprintln({"Error converting string to float", err}));
    return 0;
  }
  return static_cast<double>(v);
}

double RoundUpFloat(double input, int places) {
  const double p = std::pow(10.0, places);
  return std::ceil(input * p) / p;
}

}  // namespace helpers
