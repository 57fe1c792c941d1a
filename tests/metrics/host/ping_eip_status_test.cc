/*
 * Checks that the ping_eip_status check publishes 1 only when the first line of its status file is
 * exactly REACHABLE. Beyond the gauge, an unhealthy result must show up as an error entry of its
 * own, after those for a failed read. The last test covers the logger used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/host/status_file_fixtures.h"
#include "platform/log/log.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::ExpectEntriesOnOneLogger;
using testing_support::FileParams;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::NotFound;
using testing_support::RoleCase;
using testing_support::StartedCheck;
using testing_support::TempDir;

TEST(PingEipStatus, OnlyReachableIsHealthy) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // UNREACHABLE contains the healthy word, so it guards against a substring match. The line ending
  // is optional, but case and trailing blanks count.
  const std::vector<RoleCase> cases = {
      {"pe-reachable", "REACHABLE\n", 1},     {"pe-reachable-crlf", "REACHABLE\r\n", 1},
      {"pe-reachable-no-lf", "REACHABLE", 1}, {"pe-unreachable", "UNREACHABLE\n", 0},
      {"pe-lower", "reachable\n", 0},         {"pe-trailing-blank", "REACHABLE \n", 0},
      {"pe-second-line", "\nREACHABLE\n", 0}, {"pe-empty", "", 0},
      {"pe-missing", std::nullopt, 0},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    if (c.content) dir.Write(c.name, *c.content);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "ping_eip_status", FileParams(path)));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "ping_eip_status", {c.name, "ping_eip_status", "lb", path}),
              c.status);
    // Errors add up in order: a missing file gives three, an empty file two, and a readable file
    // with another word only the last.
    std::vector<std::string> errors;
    if (!c.content) errors.push_back(NotFound(path));
    if (!c.content || c.content->empty()) errors.push_back("File read error");
    if (c.status == 0) errors.push_back("ping_eip_status");
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(errors));
    // Exactly one debug entry is written whatever the status, even when the file is missing.
    EXPECT_THAT(logs.Messages(Level::kDebug), ElementsAre("ping_eip_status"));
  }
}

// Its entries, from decoding on, stay off the configured logger and so off syslog.
TEST(PingEipStatus, WritesEveryEntryToTheDefaultLogger) {
  // Passing true expects the default logger instead of the configured one.
  ExpectEntriesOnOneLogger("ping_eip_status", true);
}

}  // namespace
