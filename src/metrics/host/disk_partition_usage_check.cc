/*
 * Turns the use percentages that df reports into two gauges of 0 or 1, one for each threshold. Run
 * collects the outcome in a Flags value, either from the single figure of the configured disk name
 * or from all parsed df rows, then publishes both gauges and logs which file system raised them.
 * The Flags value starts cleared on each run, so a gauge returns to 0 once nothing raises it. Init
 * has to come before Run, because the gauge pointers are null until then.
 */
#include "metrics/host/disk_partition_usage_check.h"

#include <cstdio>

#include "helpers/host_facts.h"
#include "metrics/host/disk_partition_check.h"
#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
// File-scope holders are shared by all instances of this check; each Init hands them to
// RegisterGaugeVec and keeps the returned pointer in its own member.
helpers::GaugeHolder diskusage_above_60 = nullptr;
helpers::GaugeHolder diskusage_above_75 = nullptr;

// One threshold's outcome: raised or not, and the file system that raised it last.
struct Flag {
  int raised{};
  std::string disk_name{};
  double usage{};
};

struct Flags {
  Flag above_60{};
  Flag above_75{};

  // Strict thresholds; a file system counts towards one flag only (75 before 60).
  void Note(const std::string& disk_name, double usage) {
    // The higher mark is tested first: 80 goes to above_75 alone, exactly 75 goes to above_60, and
    // exactly 60 raises nothing.
    Flag* flag = usage > 75 ? &above_75 : usage > 60 ? &above_60 : nullptr;
    if (flag == nullptr) return;
    *flag = {1, disk_name, usage};
  }
};

// Strips percent signs from both ends only; any in the middle stay.
std::string TrimPercent(const std::string& s) {
  const size_t b = s.find_first_not_of('%');
  // Empty text or text of percent signs alone ends here, since substr would throw when given npos
  // as its start.
  if (b == std::string::npos) return "";
  // For "85%", b is 0 and the last other character sits at index 1, so the length is 1 - 0 + 1 = 2
  // and "85" remains.
  return s.substr(b, s.find_last_not_of('%') - b + 1);
}

Flags FlagsOfEveryFileSystem() {
  Flags flags;
  const helpers::CommandOutcome df = helpers::ExecuteBashCommand("/bin/df -h");
  // A failed or silent df gives the same result as a host with no file system above a mark: both
  // flags stay 0.
  if (!df.ok || df.output.empty()) return flags;
  for (const auto& row : DfRows(df.output)) {
    // DfRows keeps only rows with at least six fields, so indexes 4 (use%) and 5 (mount point)
    // exist. The name that gets logged in this mode is therefore the mount point, not the device.
    flags.Note(row[5], helpers::GetFloat(TrimPercent(row[4])));
  }
  return flags;
}

// Written straight to standard error, bypassing the logger, with no line break: successive
// runs extend one line there.
void AnnounceFlag(const char* gauge, int raised) {
  std::fprintf(stderr, "setting %s=%d", gauge, raised);
  std::fflush(stderr);
}
}  // namespace

diskPartitionUsageCheck::diskPartitionUsageCheck(Test test, paramsDiskPartitionUsageCheck params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewDiskPartitionUsageCheck(const Test& test) {
  paramsDiskPartitionUsageCheck p;
  // The space before the colon is part of this check's message.
  DecodeParamsOrLog(test.Params, "paramsDiskPartitionUsageCheck ",
                    {{"diskName", &p.DiskName}, {"component", &p.Component}});
  // The decoding writes through pointers into p, so p may be moved into the check only after it.
  return std::make_unique<diskPartitionUsageCheck>(test, std::move(p));
}

void diskPartitionUsageCheck::Init(const std::string& subsystem, const std::string& name_space) {
  // Label values are passed by position, so the list built in Run must keep this order.
  const std::vector<std::string> labels{"metric_name", "metric_type", "component"};
  diskusage_above_60_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "diskusage_above_60", "disk_partition_usage_check", diskusage_above_60,
      labels, "Gets disk usage check at 60 percent of specified mounted disk");
  diskusage_above_75_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "diskusage_above_75", "disk_partition_usage_check", diskusage_above_75,
      labels, "Gets disk usage check at 75 percent of specified mounted disk");
}

void diskPartitionUsageCheck::Run(TickerTime /*tick*/) {
  Flags flags;
  if (!params_.DiskName.empty()) {
    // DiskUsageOf gives 0 when its pipeline fails or prints nothing, which raises neither flag.
    flags.Note(params_.DiskName, DiskUsageOf(params_.DiskName));
  } else {
    flags = FlagsOfEveryFileSystem();
  }
  // No label carries the file system, so only the log entry below tells which one raised a flag.
  const std::vector<std::string> labels{test_.Name, test_.Type, params_.Component};
  AnnounceFlag("diskusage_above_60", flags.above_60.raised);
  diskusage_above_60_->Set(labels, flags.above_60.raised);
  AnnounceFlag("diskusage_above_75", flags.above_75.raised);
  diskusage_above_75_->Set(labels, flags.above_75.raised);
  // For a flag that was not raised, the entry shows usage 0 and an empty name.
  helpers::Logobj().Info("disk_partition_usage_check", {{"name", test_.Name},
                                                        {"type", test_.Type},
                                                        {"diskUsage_60", flags.above_60.usage},
                                                        {"diskName_60", flags.above_60.disk_name},
                                                        {"diskUsage_75", flags.above_75.usage},
                                                        {"diskName_75", flags.above_75.disk_name}});
}

std::map<std::string, helpers::GaugeVec*> diskPartitionUsageCheck::Values() const {
  return {{"diskusage_above_60", diskusage_above_60_}, {"diskusage_above_75", diskusage_above_75_}};
}

const CheckDoc& DiskPartitionUsageCheckDoc() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const CheckDoc doc{
      .group = "disks",
      .summary = "flags a file system that is more than 60 or 75 percent full",
      .params =
          {
              {"diskName",
               "file system (device or mount point) to watch, matched as a whole word in `df -h`",
               "every file system: the flags rise when any of them is above the mark"},
              {"component", "value of the `component` label", "empty label value"},
          },
      .gauges =
          {
              {"diskusage_above_60", "1 when the use is above 60 percent, else 0"},
              {"diskusage_above_75", "1 when the use is above 75 percent, else 0"},
          },
      .reads =
          "runs `/bin/df -h` through the shell (with `diskName`, the same pipeline as "
          "disk_partition_check)",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
