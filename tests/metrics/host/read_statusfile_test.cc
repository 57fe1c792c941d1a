/*
 * Checks that the read_statusfile check publishes the first line of a file as a label, with 1 for
 * a successful read and 0 for a failed one. Because the text is part of the labels, new content
 * opens a new series and does not replace the old one. The other tests cover how the line is cut
 * out and which logger is used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "metrics/host/status_file_fixtures.h"
#include "platform/log/log.h"
#include "support/fakes.h"

namespace {

using helpers::Level;
using testing::ElementsAre;
using testing_support::ExpectEntriesOnOneLogger;
using testing_support::FileParams;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::NotFound;
using testing_support::StartedCheck;
using testing_support::TempDir;

TEST(ReadStatusFile, KeepsASeriesForEveryFirstLineSeen) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.Write("state", "ok\nmore\n");
  LogCapture logs;
  auto check = StartedCheck(MakeTest("rs-rewrite", "read_statusfile", FileParams(path)));
  // Looks up the series for one content; only that last label varies between the calls.
  auto series = [&](const std::string& content) {
    return GaugeValue(*check, "read_status",
                      {"rs-rewrite", "read_statusfile", "lb", path, content});
  };
  check->Run({});
  EXPECT_EQ(series("ok"), 1);
  dir.Write("state", "degraded\n");
  check->Run({});
  EXPECT_EQ(series("ok"), 1);
  EXPECT_EQ(series("degraded"), 1);
  std::filesystem::remove(path);
  check->Run({});
  // Once the file is gone, the text label is empty and the value 0, while earlier series keep
  // their 1.
  EXPECT_EQ(series(""), 0);
  EXPECT_EQ(series("ok"), 1);
  // Covers all three runs, so the two successful ones must have logged no error.
  EXPECT_THAT(logs.Messages(Level::kError), ElementsAre(NotFound(path), "File read error"));
}

TEST(ReadStatusFile, ReadsTheFirstLine) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string long_line(5000, 'a');
  struct Case {
    std::string name{};
    std::string content{};
    std::string line{};
    int status{};
  };
  // An empty first line and an empty file share the label "" and differ only in the value, 1
  // against 0. A carriage return is dropped only in front of a line feed. Of the 5000 characters,
  // the first 4096 are kept.
  const std::vector<Case> cases = {
      {"rs-empty-first-line", "\nsecond\n", "", 1},
      {"rs-crlf", "up\r\n", "up", 1},
      {"rs-cr-without-lf", "up\r", "up\r", 1},
      {"rs-long", long_line + "\n", long_line.substr(0, 4096), 1},
      {"rs-empty-file", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.content);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "read_statusfile", FileParams(path)));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "read_status", {c.name, "read_statusfile", "lb", path, c.line}),
              c.status);
    const auto debug = logs.Find("read_statusfile");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->fields.at("read_status"), std::to_string(c.status));
  }
}

TEST(ReadStatusFile, WritesEveryEntryToTheConfiguredLogger) {
  // The flag is false here because this check is expected to use the configured logger, not the
  // default one.
  ExpectEntriesOnOneLogger("read_statusfile", false);
}

}  // namespace
