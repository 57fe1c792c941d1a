/*
 * Runs a configured local script and publishes one integer obtained from it. Run chooses the path
 * by the script name: a name containing ".py" goes to python and yields the number it prints, any
 * other goes through /bin/sh and yields its exit status. Both paths hand back a bare integer, so a
 * python command that failed looks the same in the gauge as one that printed 0. Init must register
 * the gauge before the first Run.
 */
#include "metrics/host/exec_external_script.h"

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/strconv.h"

namespace metrics {

namespace {
helpers::GaugeHolder return_code = nullptr;
}  // namespace

execExternalScript::execExternalScript(Test test, paramsExecExternalScript params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewExecExternalScript(const Test& test) {
  paramsExecExternalScript p;
  DecodeParamsOrLog(
      test.Params, "paramsExecExternalScript",
      {{"scriptName", &p.ScriptName}, {"scriptDir", &p.ScriptDir}, {"component", &p.Component}});
  return std::make_unique<execExternalScript>(test, std::move(p));
}

void execExternalScript::Init(const std::string& subsystem, const std::string& name_space) {
  script_retcode_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "script_retcode", "exec_external_script", return_code,
      {"metric_name", "metric_type", "component", "script_name"}, "Script exit code");
}

// The result is the exit status; 1 counts as success like everywhere else, so it shows as 0.
int64_t execExternalScript::RunShellScript() const {
  // The semicolon lets the script line run even when the cd fails, then from the directory the
  // shell started in. With "/opt/x" and "a.sh" the line is "cd /opt/x; /bin/sh -c ./a.sh". The
  // inner -c takes one word as its command, so a second word in ScriptName becomes $0 of that
  // shell rather than an argument of the script.
  const std::string line = "cd " + params_.ScriptDir + "; /bin/sh -c ./" + params_.ScriptName;
  const helpers::CommandResult r = helpers::Runner().Run({"/bin/sh", "-c", line});
  // A script that exits 3 passes this test, is logged and yields 3.
  if (!r.FailedByExitStatus()) return 0;
  helpers::Logobj().Error("Script returned error", {{"name", test_.Name},
                                                    {"type", test_.Type},
                                                    {"err", r.ErrorText()},
                                                    {"exitCode", r.exit_status}});
  return r.exit_status;
}

// The result is what the script prints, taken only when the whole output is an integer (a
// trailing line break makes it 0).
int64_t execExternalScript::RunPythonScript() const {
  std::string dir = params_.ScriptDir;
  // Drops one trailing slash, so "/opt/x/" and "/opt/x" both give "python /opt/x/a.py". The empty
  // test must come first because back() on an empty string is undefined. An empty directory leads
  // to "/a.py", a path at the root.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::string line = "python " + dir + "/" + params_.ScriptName;
  helpers::Logobj().Debug(line);
  const helpers::CommandOutcome r = helpers::ExecuteBashCommand(line);
  // A failed command and one without output both publish 0, and this method logs no error for
  // either.
  if (!r.ok || r.output.empty()) return 0;
  helpers::Logobj().Debug(helpers::Sprint({"Outputval=", r.output}));
  return platform::ParseInt64(r.output).value_or(0);
}

void execExternalScript::Run(TickerTime /*tick*/) {
  // The text is searched for anywhere in the name, so "job.py.sh" also runs under python.
  const bool python = params_.ScriptName.find(".py") != std::string::npos;
  const int64_t result = python ? RunPythonScript() : RunShellScript();
  // Set on every run, whatever the outcome, so a result of 0 replaces an earlier non-zero one.
  script_retcode_->Set({test_.Name, test_.Type, params_.Component, params_.ScriptName},
                       static_cast<double>(result));
  // A python script may print a negative number; it is published, but it skips this entry and
  // shows up only in the one below.
  if (result > 0) {
    helpers::Logobj().Debug(
        "script_retcode non-zero",
        {{"name", test_.Name}, {"script name", params_.ScriptName}, {"return_code", result}});
  }
  helpers::Logobj().Debug("script_retcode",
                          {{"name", test_.Name}, {"type", test_.Type}, {"return_code", result}});
}

std::map<std::string, helpers::GaugeVec*> execExternalScript::Values() const {
  // The map key is return_code, while Init registers the gauge as script_retcode; a lookup in this
  // map needs the former.
  return {{"return_code", script_retcode_}};
}

const CheckDoc& ExecExternalScriptDoc() {
  static const CheckDoc doc{
      .group = "scripts",
      .summary =
          "runs a local script and publishes its exit status (or, for Python, what it prints)",
      .params =
          {
              {"scriptName",
               "file name of the script inside `scriptDir`; a name containing \".py\" is run with "
               "`python`",
               "`/bin/sh -c ./` fails: a non-zero value"},
              {"scriptDir", "directory holding the script (the shell changes to it first)",
               "`cd` without a directory: the home directory of the exporter's user"},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"script_retcode",
               "shell scripts: the exit status, with 1 shown as 0 (1 counts as success); \".py\" "
               "scripts: the integer the script prints, 0 when the output is not exactly an "
               "integer"},
          },
      .reads =
          "runs `cd DIR; /bin/sh -c ./NAME` through the shell; a \".py\" name runs `python "
          "DIR/NAME`",
      .notes =
          "A \".py\" script is run by a program named `python`, which Debian 12 does not have: it "
          "then publishes 0, looking healthy. Give such a script a name without \".py\" and a "
          "`#!/usr/bin/python3` line. A script that exits 1 also publishes 0.",
  };
  return doc;
}

}  // namespace metrics
