/*
 * Checks that the keepalived_status check turns the first line of a status file into 1 for the two
 * accepted words and 0 for anything else, including a file that cannot be read. The table test
 * compares the gauge, the error entries and the debug entry; the last test is about which logger
 * receives them.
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

TEST(KeepalivedStatus, OnlyExactlyMasterOrBackupIsHealthy) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A line break of either kind is removed before comparing, but a trailing blank is kept, so
  // "MASTER " fails. Case matters, and later lines are not looked at.
  const std::vector<RoleCase> cases = {
      {"ka-master", "MASTER\n", 1},
      {"ka-backup-no-lf", "BACKUP", 1},
      {"ka-master-crlf", "MASTER\r\nrest\n", 1},
      {"ka-fault", "FAULT\n", 0},
      {"ka-lower", "master\n", 0},
      {"ka-trailing-blank", "MASTER \n", 0},
      {"ka-second-line", "\nMASTER\n", 0},
      {"ka-empty", "", 0},
      {"ka-missing", std::nullopt, 0},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    if (c.content) dir.Write(c.name, *c.content);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "keepalived_status", FileParams(path)));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "keepalived_status", {c.name, "keepalived_status", "lb", path}),
              c.status);
    // A missing file gives the open error and then the read error, in that order. An empty file
    // gives only the second; an empty first line gives neither.
    std::vector<std::string> errors;
    if (!c.content) errors.push_back(NotFound(path));
    if (!c.content || c.content->empty()) errors.push_back("File read error");
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAreArray(errors));
    const auto debug = logs.Find("keepalived_status");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->fields.at("keepalived_status"), std::to_string(c.status));
  }
}

// Its entries, from decoding on, stay off the configured logger and so off syslog.
TEST(KeepalivedStatus, WritesEveryEntryToTheDefaultLogger) {
  // The flag picks the expected logger: true stands for the default one.
  ExpectEntriesOnOneLogger("keepalived_status", true);
}

}  // namespace
