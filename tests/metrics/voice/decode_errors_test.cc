/*
 * Gives five voice checks a component that is a number and examines the error each one logs, then
 * shows that a service check built this way still runs with the fields that did decode. The first
 * test calls neither Init nor Run, because the error is logged while the check is being built.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "metrics/voice/asterisk_stats.h"
#include "metrics/voice/container_status.h"
#include "metrics/voice/opensipslb_status.h"
#include "metrics/voice/service_check.h"
#include "metrics/voice/sipsak_check.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::ElementsAre;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;

// A number where text is expected: one error entry naming the parameter record, no fields.
TEST(VoiceDecodeErrors, NameTheParameterRecord) {
  struct Case {
    std::string type;
    // A factory per row lets one loop build every kind of check.
    std::function<std::unique_ptr<metrics::Metric>(const metrics::Test&)> make;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"asterisk_stats", metrics::NewAsteriskStats, "paramsAsteriskStats"},
      {"sipsak_check", metrics::NewSipsakCheck, "paramsSipsakCheck"},
      {"opensipslb_status", metrics::NewOpensipslbStatus, "paramsOpensipslbStatus"},
      // The service check's record goes by an older name in this one message.
      {"service_check", metrics::NewServiceCheck, "paramsServiceRunning"},
      {"container_status", metrics::NewContainerStatus, "paramsContainerStatus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture logs;
    // The log capture must already be open here. The returned check is dropped at once, since just
    // its log entry matters.
    c.make(MakeTest("decode-" + c.type, c.type, "{component: 7}"));
    const std::vector<testing_support::CapturedEntry> entries = logs.Entries();
    // Stops before entries[0] would read an empty vector.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::kError);
    const std::string prefix = "Error decoding " + c.record + ": ";
    // rfind from position 0 can match at the start alone, so 0 means that the message begins with
    // the prefix.
    EXPECT_EQ(entries[0].message.rfind(prefix, 0), 0u) << entries[0].message;
    // Some reason must follow the prefix, whatever its wording.
    EXPECT_GT(entries[0].message.size(), prefix.size());
    EXPECT_TRUE(entries[0].fields.empty());
  }
}

TEST(VoiceDecodeErrors, CheckRunsWithWhatWasDecoded) {
  FakeCommandRunner runner;
  runner.OnShell("status nginx", Output("nginx is running\n"));
  LogCapture logs;
  auto check = metrics::NewServiceCheck(
      MakeTest("decode-partial", "service_check", "{serviceName: nginx, component: 7}"));
  check->Init("voice", "korrin_exporter");
  check->Run({});
  EXPECT_THAT(runner.ShellLines(), ElementsAre("status nginx"));
  // The component label is empty because 7 did not decode, while nginx was kept.
  EXPECT_EQ(GaugeValue(*check, "service_up", {"decode-partial", "service_check", "nginx", ""}), 1);
}

}  // namespace
