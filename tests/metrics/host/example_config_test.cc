#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "exporter/config.h"
#include "metrics/factories.h"
#include "platform/log/log.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::IsEmpty;
using testing_support::LogCapture;

// The bundled configuration, which the Debian package installs as the service's default, runs
// cleanly on this very host: every test publishes a value and none logs a failure or warning
// (a fresh install must not log an error every few seconds or fire an alert). The keepalived,
// Elastic IP and VPN status files exist only on load balancers and VPN gateways, so the example
// leaves those checks out.
TEST(ExampleConfig, EveryTestRunsCleanlyOnAnyLinuxHost) {
  const std::set<std::string> types = {"process_check",        "process_count",
                                       "disk_partition_check", "disk_partition_usage_check",
                                       "drive_mount_check",    "exec_external_script",
                                       "file_dir_exist",       "file_last_modified",
                                       "file_count",           "read_statusfile"};
  const platform::Result<YAML::Node> root =
      exporter::ReadConfigFile(std::string(KORRIN_SOURCE_DIR) + "/examples/config.yaml");
  ASSERT_TRUE(root) << root.error();
  const exporter::DecodedConfig decoded = exporter::DecodeYamlConfig(*root);
  ASSERT_TRUE(decoded.all_decoded) << decoded.all_decoded.error();
  const exporter::YamlConfig& config = decoded.config;
  std::set<std::string> seen;
  for (const metrics::Test& test : config.Tests) {
    SCOPED_TRACE(test.Name);
    seen.insert(test.Type);
    LogCapture logs;
    auto check = metrics::TypedMetric(test);
    ASSERT_NE(check, nullptr);
    check->Init(config.Subsystem, "korrin_exporter");
    testing::internal::CaptureStderr();
    check->Run({});
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(logs.Messages(Level::kError), IsEmpty());
    EXPECT_THAT(logs.Messages(Level::kWarning), IsEmpty());
    size_t series = 0;
    for (const auto& [key, vec] : check->Values()) series += vec->SeriesCount();
    EXPECT_GT(series, 0u);
  }
  EXPECT_EQ(seen, types);
}

}  // namespace
