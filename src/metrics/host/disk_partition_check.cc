/*
 * Reports how full a file system is, as a percentage, by running a df pipeline through the shell.
 * Run calls DiskUsageOf, which takes its command from DiskUsagePipeline and converts the printed
 * figure to a number; Run then sets the disk_capacity gauge and logs the value. DfRows stands
 * apart from that path and splits df text that the caller already has. Init must come before Run.
 */
#include "metrics/host/disk_partition_check.h"

#include <sstream>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
helpers::GaugeHolder disk_capacity = nullptr;

std::string WithoutLineFeeds(std::string s) {
  std::erase(s, '\n');
  return s;
}
}  // namespace

// The line "/dev/sda1   50G  21G  27G  45% /" is squeezed to single spaces, its fifth field "45%"
// is taken, and the last step leaves "45". Matching whole words means "sda1" finds /dev/sda1 but
// not /dev/sda10.
std::string DiskUsagePipeline(const std::string& disk_name) {
  return "/bin/df -h | /bin/grep -w " + disk_name +
         " | /usr/bin/tr -s \" \" \" \" | /usr/bin/awk '{ print $5 }' | /usr/bin/tr -d %";
}

double DiskUsageOf(const std::string& disk_name) {
  const helpers::CommandOutcome r = helpers::ExecuteBashCommand(DiskUsagePipeline(disk_name));
  // A name that matches no line gives empty output and so 0, the same figure as an empty file
  // system.
  if (!r.ok || r.output.empty()) return 0;
  // Several matching lines are not told apart: their figures run together (45, 12 -> 4512).
  return helpers::GetFloat(WithoutLineFeeds(r.output));
}

std::vector<std::vector<std::string>> DfRows(const std::string& df_output) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(df_output);
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    // The first line is dropped unread, so the text passed in must still have its column titles.
    if (header) {
      header = false;
      continue;
    }
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // Callers may index fields 0 to 5 of a returned row. Blank lines are dropped here, and so is a
    // long device name that df has put on a line of its own. A mount point with a space adds a
    // field: "/mnt/my disk" fills fields 5 and 6.
    if (fields.size() >= 6) rows.push_back(std::move(fields));
  }
  return rows;
}

diskPartitionCheck::diskPartitionCheck(Test test, paramsDiskPartitionCheck params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewDiskPartitionCheck(const Test& test) {
  paramsDiskPartitionCheck p;
  // The space before the colon is part of this check's message.
  DecodeParamsOrLog(test.Params, "paramsDiskPartitionCheck ",
                    {{"diskName", &p.DiskName}, {"component", &p.Component}});
  return std::make_unique<diskPartitionCheck>(test, std::move(p));
}

void diskPartitionCheck::Init(const std::string& subsystem, const std::string& name_space) {
  disk_capacity_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "disk_capacity", "disk_partition_check", disk_capacity,
      {"metric_name", "metric_type", "disk_name", "component"},
      "Gets disk capacity of specified mounted disk");
}

void diskPartitionCheck::Run(TickerTime /*tick*/) {
  const double usage = DiskUsageOf(params_.DiskName);
  // The gauge is set on every run, so a failed read shows as 0 and does not leave the previous
  // figure standing.
  disk_capacity_->Set({test_.Name, test_.Type, params_.DiskName, params_.Component}, usage);
  helpers::Logobj().Info("disk_partition_check", {{"name", test_.Name},
                                                  {"type", test_.Type},
                                                  {"disk_usage", usage},
                                                  {"disk_name", params_.DiskName}});
}

std::map<std::string, helpers::GaugeVec*> diskPartitionCheck::Values() const {
  return {{"disk_capacity", disk_capacity_}};
}

const CheckDoc& DiskPartitionCheckDoc() {
  static const CheckDoc doc{
      .group = "disks",
      .summary = "use percentage of one mounted file system",
      .params =
          {
              {"diskName",
               "word looked for in the lines of `df -h` (a device or mount point), matched as a "
               "whole word",
               "`grep -w` gets no word and fails: 0"},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"disk_capacity",
               "the Use% column of the matching `df -h` line (0 when nothing was read)"},
          },
      .reads = "runs `/bin/df -h | /bin/grep -w NAME | ... awk '{ print $5 }'` through the shell",
      .notes =
          "Several matching lines run their figures together (45 and 12 read as 4512): name one "
          "file system.",
  };
  return doc;
}

}  // namespace metrics
