/*
 * Samples top for a named process and publishes its CPU share, memory share and resident size. Run
 * first tries a single top call on the exact name; if that yields nothing, it collects ids through
 * CollectPids, takes one snapshot for each and adds them up. DecodeTopSnapshot turns top's text
 * into figures on both paths, and AddMemoryText keeps the memory sum as text. Init must precede
 * Run, which sets three gauges through pointers that start as null.
 */
#include "metrics/host/process_cpu_mem.h"

#include <cmath>
#include <optional>
#include <vector>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/format.h"
#include "platform/text/strconv.h"
#include "platform/text/textutil.h"

namespace metrics {

namespace {

helpers::GaugeHolder cpu_usage = nullptr;
helpers::GaugeHolder memory_usage = nullptr;
helpers::GaugeHolder memory_size = nullptr;

// The three gauges share these names, with process_name ahead of component; the values built in
// Run have to keep that order.
const std::vector<std::string> kLabels = {"metric_name", "metric_type", "process_name",
                                          "component"};

// pgrep's matches, or failing that the ids ps -ef lists for lines naming the process.
std::vector<std::string> CollectPids(const std::string& name) {
  std::vector<std::string> pids;
  // With no name there is nothing to look up, and the empty list makes Run stop before it sets a
  // gauge.
  if (name.empty()) return pids;
  const helpers::CommandOutcome pgrep = helpers::ExecuteCommand("pgrep", {name});
  // Falls through to ps both when pgrep fails and when it succeeds without output.
  if (pgrep.ok && !pgrep.output.empty()) return SplitAll(pgrep.output, "\n");
  const helpers::CommandOutcome ps = helpers::ExecuteBashCommand("ps -ef | grep " + name);
  if (!ps.ok || ps.output.empty()) return pids;
  for (const std::string& line : SplitAll(ps.output, "\n")) {
    // The pipeline's own grep can show up in the ps listing, and this test drops it. A process
    // whose line happens to contain "grep " is dropped as well.
    if (line.empty() || Contains(line, "grep ")) continue;
    const std::vector<std::string> pieces = SplitAll(line, " ");
    if (pieces.size() >= 6) pids.push_back(pieces[5]);  // shorter lines carry no id
  }
  return pids;
}

TopFigures Snapshot(const std::string& command) {
  const helpers::CommandOutcome top = helpers::ExecuteBashCommand(command);
  if (top.ok && !top.output.empty()) return DecodeTopSnapshot(top.output);
  // The default figures are zeros with res "0", not "", so an id whose top call fails adds nothing
  // and the running memory sum stays a number.
  return {};
}

}  // namespace

TopFigures DecodeTopSnapshot(const std::string& output) {
  bool header = false;
  std::optional<TopFigures> found;
  ForEachPiece(output, '\n', [&](std::string_view line) {
    if (!header) {
      header = Contains(line, "PID") && Contains(line, "CPU") && Contains(line, "MEM");
      return true;
    }
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 10) return true;
    found = TopFigures{f[5], helpers::GetFloat(f[8]), helpers::GetFloat(f[9])};
    // Returning false ends the walk over the lines; true moves on to the next one.
    return false;
  });
  if (found) return *found;
  helpers::Logobj().Debug("Failed to decode cpu/memory utilization");
  return {};
}

std::string AddMemoryText(const std::string& sum, const std::string& res) {
  const platform::Result<double> a = platform::ParseFloat64(sum);
  const platform::Result<double> b = platform::ParseFloat64(res);
  // A figure with a unit suffix, such as "1.2g", is not a plain number and gives "". That text
  // does not parse either, so later additions in the same tick stay "".
  if (!a || !b) return "";
  // The sum is formed in double and then narrowed to float, which holds whole numbers exactly only
  // up to 16777216: 16777216 plus 1 comes back as 16777216.
  return helpers::FormatFloat32E(static_cast<float>(*a + *b));
}

processCpuMemUsage::processCpuMemUsage(Test test, paramsProcessCpuMemUsage params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewProcessCpuMemUsage(const Test& test) {
  paramsProcessCpuMemUsage p;
  DecodeParamsOrLog(test.Params, "paramsProcessCpuMemUsage",
                    {{"processName", &p.ProcessName}, {"component", &p.Component}});
  return std::make_unique<processCpuMemUsage>(test, std::move(p));
}

void processCpuMemUsage::Init(const std::string& subsystem, const std::string& name_space) {
  cpu_usage_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "cpu_usage", "cpumem_utilization", cpu_usage,
                                kLabels, "Gets cpuutilization for specific proces");
  memory_usage_ = helpers::RegisterGaugeVec(subsystem, name_space, "memory_usage",
                                            "cpumem_utilization", memory_usage, kLabels,
                                            "Gets memory utilization for specific process");
  memory_size_ = helpers::RegisterGaugeVec(subsystem, name_space, "memory_size",
                                           "cpumem_utilization", memory_size, kLabels,
                                           "Gets memory utilization in bytes for specific process");
}

void processCpuMemUsage::Run(TickerTime /*tick*/) {
  auto& log = helpers::Logobj();
  const std::string& name = params_.ProcessName;
  // Works when pgrep -x prints exactly one id. Two ids expand to "-p 812 940" and no id leaves -p
  // without its argument; top's -p accepts neither form, so both cases go to the else branch.
  const helpers::CommandOutcome single =
      helpers::ExecuteBashCommand("top -b -n 1 -p $(pgrep -x " + name + ")");
  TopFigures total;
  if (single.ok && !single.output.empty()) {
    total = DecodeTopSnapshot(single.output);
  } else {
    log.Debug("Multiple processes exist with name[" + name + "]");
    const std::vector<std::string> pids = CollectPids(name);
    if (pids.empty()) {
      log.Debug("pids not found for process=" + name);
      // The gauges keep the values of the last tick that found a process.
      return;
    }
    // total starts with res "0", which gives the first AddMemoryText call a number to add to. The
    // percentages are plain sums and may pass 100.
    for (const std::string& pid : pids) {
      const TopFigures one = Snapshot("top -b -n 1 -p " + helpers::ShellQuote(pid));
      total.cpu += one.cpu;
      total.mem += one.mem;
      total.res = AddMemoryText(total.res, one.res);
    }
  }
  const std::vector<std::string> labels = {test_.Name, test_.Type, name, params_.Component};
  const double size_mb =
      helpers::RoundUpFloat(helpers::GetFloat(total.res) * std::pow(2.0, -20), 2);
  cpu_usage_->Set(labels, total.cpu);
  memory_usage_->Set(labels, helpers::RoundUpFloat(total.mem, 4));
  memory_size_->Set(labels, size_mb);
  const helpers::Fields cpu_fields = {
      {"name", test_.Name}, {"processName", name}, {"cpu_usage", total.cpu}};
  // The limits are strict and apply to the summed figure: three processes at 25 make 75 and log
  // the warning alone, 85 logs both the warning and the error, and exactly 60 logs neither.
  if (total.cpu > 60)
    log.Warn("cpumem_utilization CPU utilization has gone beyond 60 percent", cpu_fields);
  if (total.cpu > 80)
    log.Error("cpumem_utilization CPU utilization has gone beyond 80 percent", cpu_fields);
  // The memory percentage logged here is the unrounded sum, while the gauge received it rounded to
  // 4 decimals.
  log.Debug("cpumem_utilization", {{"name", test_.Name},
                                   {"type", test_.Type},
                                   {"cpu_usage", total.cpu},
                                   {"memory_usage(percentile)", total.mem},
                                   {"memory_val(MB)", size_mb}});
}

std::map<std::string, helpers::GaugeVec*> processCpuMemUsage::Values() const {
  return {{"cpu_usage", cpu_usage_}, {"memory_usage", memory_usage_}};
}

const CheckDoc& ProcessCpuMemUsageDoc() {
  // Created on first use and never rebuilt, so each call returns the same object.
  static const CheckDoc doc{
      .group = "processes",
      .summary = "CPU and memory use of the processes with a name, as `top` reports them",
      .params =
          {
              {"processName",
               "exact process name (`pgrep -x`); with several such processes their figures are "
               "summed",
               "no process is found and no gauge is set"},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"cpu_usage", "sum of the processes' %CPU"},
              {"memory_usage", "sum of their %MEM, rounded up to 4 decimals"},
              {"memory_size", "sum of their RES in MiB, rounded up to 2 decimals"},
          },
      .reads =
          "runs `top -b -n 1 -p $(pgrep -x NAME)` through the shell; with several processes `pgrep "
          "NAME` (or `ps -ef | grep NAME`) and one `top` per process",
      .notes = "Above 60 percent CPU a warning entry is logged, above 80 also an error entry.",
  };
  return doc;
}

}  // namespace metrics
