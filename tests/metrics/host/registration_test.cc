// Dashboards and alerts select series by gauge name, help text and label names in order, and
// the start-up log names the check type each gauge belongs to: all of it must stay as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "metrics/factories.h"
#include "platform/log/log.h"
#include "platform/prom/gauge_vec.h"
#include "support/fakes.h"

namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testing_support::LogCapture;
using testing_support::MakeTest;

// The key and the exposed name are kept apart because they can differ: exec_external_script files
// its gauge under return_code but exposes script_retcode, and file_last_modified maps is_changed
// to file_changed.
struct Gauge {
  std::string key{};  // the Values() key
  std::string name{};
  std::string help{};
  std::vector<std::string> labels{};
};

struct Case {
  std::string type{};
  std::string mtype{};  // the check type named in the registration entries
  // Listed in registration order, since the log entries are compared in sequence.
  std::vector<Gauge> gauges{};
};

const std::vector<std::string> kCommon{"metric_name", "metric_type", "component"};

// The extra labels go after the common three. disk_partition_check has disk_name before component,
// so its case spells out the whole list instead of calling this.
std::vector<std::string> CommonAnd(std::vector<std::string> more) {
  std::vector<std::string> labels = kCommon;
  labels.insert(labels.end(), more.begin(), more.end());
  return labels;
}

TEST(HostCheckRegistration, GaugesKeepTheirNamesHelpTextsAndLabels) {
  const std::vector<std::string> file_changed_labels = CommonAnd({"filepath", "within_last_mins"});
  const std::vector<Case> cases = {
      {"disk_partition_check",
       "disk_partition_check",
       {{"disk_capacity",
         "disk_capacity",
         "Gets disk capacity of specified mounted disk",
         {"metric_name", "metric_type", "disk_name", "component"}}}},
      {"disk_partition_usage_check",
       "disk_partition_usage_check",
       {{"diskusage_above_60", "diskusage_above_60",
         "Gets disk usage check at 60 percent of specified mounted disk", kCommon},
        {"diskusage_above_75", "diskusage_above_75",
         "Gets disk usage check at 75 percent of specified mounted disk", kCommon}}},
      {"drive_mount_check",
       "drive_mount_check",
       {{"drive_mounted", "drive_mounted", "wether disk/drv is mounted",
         CommonAnd({"disk_name"})}}},
      {"exec_external_script",
       "exec_external_script",
       {{"return_code", "script_retcode", "Script exit code", CommonAnd({"script_name"})}}},
      {"file_dir_exist",
       "file_dir_exist",
       {{"file_dir_exist", "file_dir_exist", "Number of files", CommonAnd({"name"})}}},
      {"file_last_modified",
       "file_last_modified",
       {{"is_changed", "file_changed", "File changed", file_changed_labels},
        {"changed_hours_ago", "changed_hours_ago", "File last modified at ", file_changed_labels}}},
      {"file_count",
       "file_count",
       {{"file_count", "file_count", "Number of files",
         CommonAnd({"directory_name", "filetype", "modified_ago"})}}},
      {"read_statusfile",
       "read_statusfile",
       {{"read_status", "read_status", "Reads status file content",
         CommonAnd({"filepath", "content"})}}},
      {"keepalived_status",
       "keepalived_status",
       {{"keepalived_status", "keepalived_status",
         "Checks if keepalived.status file content is 'MASTER' or 'BACKUP'",
         CommonAnd({"filepath"})}}},
      {"ping_eip_status",
       "ping_eip_status",
       {{"ping_eip_status", "ping_eip_status",
         "Checks if ping_eip.status file content is 'REACHABLE'", CommonAnd({"filepath"})}}},
      {"vpn_check",
       "vpn_check",
       {{"ipsec_status", "ipsec_status", "Are ipsec tunnels up/down", kCommon},
        {"bgpd_status", "bgpd_status", "Is bgpd status up/down", kCommon}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The capture is set up before the check is built and initialised, so that the registration
    // entries land in it.
    LogCapture logs;
    // The params are empty, so the gauges have to register without any configuration.
    auto check = metrics::TypedMetric(MakeTest("reg-" + c.type, c.type, ""));
    ASSERT_NE(check, nullptr);
    check->Init("hosts", "korrin_exporter");

    std::vector<std::pair<std::string, std::string>> registered;
    for (const auto& entry : logs.Entries()) {
      // Other start-up entries are passed over. at() throws when a field is absent, so a
      // registration entry without type, metric or subsystem fails the test too.
      if (entry.message != "Initialising metric") continue;
      registered.emplace_back(entry.fields.at("type"), entry.fields.at("metric"));
      EXPECT_EQ(entry.fields.at("subsystem"), "hosts");
    }
    std::vector<std::pair<std::string, std::string>> expected_registrations;
    std::vector<std::string> expected_keys;
    for (const Gauge& g : c.gauges) {
      expected_registrations.emplace_back(c.mtype, g.name);
      expected_keys.push_back(g.key);
    }
    // The match is ordered and complete: a missing, extra or swapped registration fails.
    // vpn_check, for one, must give ipsec_status and then bgpd_status, both under its own type.
    EXPECT_THAT(registered, ElementsAreArray(expected_registrations));

    const auto values = check->Values();
    std::vector<std::string> keys;
    for (const auto& [key, vec] : values) keys.push_back(key);
    // Only the expected keys are sorted, so Values() itself has to iterate in ascending key order.
    // For file_last_modified the table order is_changed, changed_hours_ago becomes
    // changed_hours_ago, is_changed.
    std::sort(expected_keys.begin(), expected_keys.end());
    EXPECT_THAT(keys, ElementsAreArray(expected_keys));

    for (const Gauge& g : c.gauges) {
      SCOPED_TRACE(g.name);
      // Asking count() first turns a missing key into a null pointer for the ASSERT below, where
      // at() alone would throw.
      helpers::GaugeVec* vec = values.count(g.key) != 0 ? values.at(g.key) : nullptr;
      ASSERT_NE(vec, nullptr);
      EXPECT_EQ(vec->Name(), "korrin_exporter_" + g.name);
      EXPECT_THAT(vec->Labels(), ElementsAreArray(g.labels));
      // The help text shows in the exposition once the family has a series.
      vec->Set(std::vector<std::string>(g.labels.size(), "reg"), 1);
      std::string exposition;
      vec->Write(exposition);
      // The closing newline pins the end of the help text, so the trailing blank of "File last
      // modified at " has to survive.
      EXPECT_THAT(exposition, HasSubstr("# HELP korrin_exporter_" + g.name + " " + g.help + "\n"));
    }
  }
}

}  // namespace
