/*
 * Publishes 1 or 0 for whether df lists the configured mount point. Each Run starts df anew and
 * compares the sixth field of the parsed rows with that name, so a device such as /dev/sda1 is not
 * found by its device name. Init must come first, because Run sets the gauge through the pointer
 * stored there.
 */
#include "metrics/host/drive_mount_check.h"

#include "helpers/host_facts.h"
#include "metrics/host/disk_partition_check.h"
#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
helpers::GaugeHolder drive_mounted = nullptr;

// Mount points are compared as whole sixth fields, so one holding a space never matches.
bool IsMounted(const std::string& mount_point) {
  const helpers::CommandOutcome df = helpers::ExecuteBashCommand("/bin/df -h");
  // When df fails or prints nothing, the mount point counts as not mounted, so the gauge alone
  // cannot tell the two cases apart.
  if (!df.ok || df.output.empty()) return false;
  for (const auto& row : DfRows(df.output)) {
    // The comparison is exact: a configured "/data/" does not match a listed "/data".
    if (row[5] == mount_point) return true;
  }
  return false;
}
}  // namespace

DriveMounted::DriveMounted(Test test, paramsDriveMounted params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewDriveMounted(const Test& test) {
  paramsDriveMounted p;
  // The diskName key fills Name, which has to hold a mount point.
  DecodeParamsOrLog(test.Params, "paramsDriveMounted",
                    {{"component", &p.Component}, {"diskName", &p.Name}});
  return std::make_unique<DriveMounted>(test, std::move(p));
}

void DriveMounted::Init(const std::string& subsystem, const std::string& name_space) {
  drive_mounted_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "drive_mounted", "drive_mount_check", drive_mounted,
      {"metric_name", "metric_type", "component", "disk_name"}, "wether disk/drv is mounted");
}

void DriveMounted::Run(TickerTime /*tick*/) {
  const int mounted = IsMounted(params_.Name) ? 1 : 0;
  // Logged on every run for as long as the mount point is absent, not just when it disappears.
  if (mounted == 0) {
    helpers::Logobj().Error(
        "drive_mounted not mounted",
        {{"name", test_.Name}, {"Drive name", params_.Name}, {"Drv/Disk mounted", mounted}});
  }
  // The values follow the label order given in Init: name, type, component, disk name.
  drive_mounted_->Set({test_.Name, test_.Type, params_.Component, params_.Name}, mounted);
  helpers::Logobj().Debug("drive_mounted", {{"name", test_.Name},
                                            {"type", test_.Type},
                                            {"Drive name", params_.Name},
                                            {"Drv/Disk mounted", mounted}});
}

std::map<std::string, helpers::GaugeVec*> DriveMounted::Values() const {
  return {{"drive_mounted", drive_mounted_}};
}

const CheckDoc& DriveMountedDoc() {
  static const CheckDoc doc{
      .group = "disks",
      .summary = "whether a mount point is listed by `df -h`",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
              {"diskName", "mount point to look for", "nothing is found: 0"},
          },
      .gauges =
          {
              {"drive_mounted", "1 when the mount point is listed, else 0"},
          },
      .reads = "runs `/bin/df -h` through the shell",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
