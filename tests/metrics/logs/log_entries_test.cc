/*
 * Checks how settings and line stamps are turned into durations and times, and which log entries
 * that leaves behind. A test opens a LogCapture first, calls the helper, then finds the entry by
 * its message and compares level and fields; readings that succeed must leave the log empty.
 * LineStamps gets the most cases, since it must tell a stamp outside the window, which is quietly
 * dropped, from one that cannot be read, which is logged.
 */
#include "metrics/logs/log_entries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log_fixtures.h"
#include "support/fakes.h"

namespace {

using metrics::Time;
using std::chrono::minutes;

// The fields of test t's (a grep_text) "Unable to parse time" entry.
std::map<std::string, std::string> UnableToParseTimeFields(const std::string& err,
                                                           const std::string& log_time,
                                                           const std::string& time_format) {
  // Callers compare the whole map, so an additional or absent field fails the test as surely as a
  // wrong value.
  return {{"name", "t"},
          {"type", "grep_text"},
          {"err", err},
          {"log_time", log_time},
          {"timeFormat", time_format}};
}

TEST(LogEntriesTest, SpanReadingAndItsEntries) {
  struct Case {
    std::string text;
    bool ok;
    std::chrono::nanoseconds span;
    std::string err;
  };
  // A bare 0 needs no unit while 5 does, and the parts of "1h30m" add up to 90 minutes. The error
  // texts follow the wording of Go's time.ParseDuration.
  const std::vector<Case> cases = {
      {"5m", true, minutes(5), ""},
      {"1h30m", true, minutes(90), ""},
      {"0", true, {}, ""},
      {"-5m", true, -minutes(5), ""},
      {"250ms", true, std::chrono::milliseconds(250), ""},
      {"5", false, {}, "time: missing unit in duration \"5\""},
      {"", false, {}, "time: invalid duration \"\""},
      // Quotes, backslashes and non-ASCII bytes of the setting are escaped in the error text.
      {"5\"m", false, {}, "time: unknown unit \"\\\"m\" in duration \"5\\\"m\""},
      {"5m\\", false, {}, "time: unknown unit \"m\\\\\" in duration \"5m\\\\\""},
      {"\xc3\xa9", false, {}, "time: invalid duration \"\\xc3\\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture per case keeps the entries of one text from being counted for the next.
    testing_support::LogCapture logs;
    const std::optional<std::chrono::nanoseconds> span =
        metrics::ReadSpanOrLog({"t", "grep_text"}, c.text);
    EXPECT_EQ(span.has_value(), c.ok);
    if (c.ok) {
      // Comparing the optional itself is false when it is empty, so a failed reading is reported
      // instead of dereferenced.
      EXPECT_EQ(span, c.span);
      EXPECT_EQ(logs.Entries().size(), 0u);
      continue;
    }
    const auto e = logs.Find("Unable to parse duration");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->level, helpers::Level::kError);
    EXPECT_EQ(e->fields.at("name"), "t");
    EXPECT_EQ(e->fields.at("type"), "grep_text");
    EXPECT_EQ(e->fields.at("err"), c.err);
  }
}

TEST(LogEntriesTest, TimeWindowEntry) {
  testing_support::LogCapture logs;
  // 1000 s after the epoch is 00:16:40 and 1300.5 s is 00:21:40.5. The window is thus 5m0.5s long,
  // while the entry must show the span passed in, 5m0s.
  metrics::RunWindow w{Time::Unix(1000), Time::Unix(1300, 500000000)};
  metrics::LogTimeWindow({"t", "error_check"}, w, minutes(5));
  const auto e = logs.Find("Time window");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, helpers::Level::kDebug);
  EXPECT_EQ(e->fields.at("start"), "1970-01-01 00:16:40 +0000 UTC");
  EXPECT_EQ(e->fields.at("end"), "1970-01-01 00:21:40.5 +0000 UTC");
  EXPECT_EQ(e->fields.at("duration"), "5m0s");
}

TEST(LogEntriesTest, UnableToParseTimeEntry) {
  testing_support::LogCapture logs;
  metrics::LogUnableToParseTime({"t", "grep_text"}, "bad", "x", "rfc3339");
  const auto e = logs.Find("Unable to parse time");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, helpers::Level::kError);
  EXPECT_EQ(e->fields, UnableToParseTimeFields("bad", "x", "rfc3339"));
}

TEST(LogEntriesTest, LineStampsInWindow) {
  const metrics::TestIdentity test{"t", "grep_text"};
  const std::string format = "RFC3339";
  const metrics::LineStamps stamps(test, format);
  // In clock time the window runs from 00:16:40 to 00:33:20, so 00:25:00 (1500 s) is inside,
  // 00:33:20 is the end and still counts, and 00:16:39 is one second early.
  const metrics::RunWindow window{Time::Unix(1000), Time::Unix(2000)};
  struct Case {
    std::string what;
    std::string stamp;
    bool bracket_rule;  // read as a StampText without brackets, else as text in UTC
    std::optional<int64_t> want;
    std::string err;  // of the one "Unable to parse time" entry; "" for none
  };
  const std::vector<Case> cases = {
      {"inside", "1970-01-01T00:25:00Z", false, 1500, ""},
      {"at the end", "1970-01-01T00:33:20Z", false, 2000, ""},
      {"before", "1970-01-01T00:16:39Z", false, std::nullopt, ""},
      {"zone given", "1970-01-01T01:25:00+01:00", false, 1500, ""},
      {"unreadable", "garbage", false, std::nullopt,
       "parsing time \"garbage\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"garbage\" as "
       "\"2006\""},
      {"first field by the bracket rule", "1970-01-01T00:25:00Z", true, 1500, ""},
      {"unreadable by the bracket rule", "x", true, std::nullopt,
       "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::LogCapture logs;
    const std::optional<Time> got =
        c.bracket_rule ? stamps.InWindow(window, metrics::StampText{c.stamp, false})
                       : stamps.InWindow(window, c.stamp);
    // Stops the test on a mismatch, because c.want is dereferenced below whenever a time was
    // returned.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->UnixSec(), *c.want);
    }
    if (c.err.empty()) {
      EXPECT_TRUE(logs.Entries().empty());
      continue;
    }
    // Exactly one entry: an unreadable stamp must not be reported twice.
    ASSERT_EQ(logs.Entries().size(), 1u);
    const auto e = logs.Find("Unable to parse time");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fields, UnableToParseTimeFields(c.err, c.stamp, "RFC3339"));
  }
}

// Bracketed stamps are read in the host zone and in this year; the entry names the text inside
// the brackets.
TEST(LogEntriesTest, LineStampsByTheBracketRule) {
  const metrics::TestIdentity test{"t", "grep_text"};
  const std::string format = "Stamp";
  const metrics::LineStamps stamps(test, format);
  // The window reaches back five minutes from now, so a stamp 60 s old falls inside and one 600 s
  // old outside, with minutes to spare for a slow run.
  const metrics::RunWindow window = metrics::ComputeRunWindow(minutes(5));
  testing_support::LogCapture logs;
  EXPECT_TRUE(stamps.InWindow(
      window, metrics::StampText{logs_testing::LocalStampAgo(std::chrono::seconds(60)), true}));
  EXPECT_FALSE(stamps.InWindow(
      window, metrics::StampText{logs_testing::LocalStampAgo(std::chrono::seconds(600)), true}));
  EXPECT_TRUE(logs.Entries().empty());
  EXPECT_FALSE(stamps.InWindow(window, metrics::StampText{"Jan x", true}));
  const auto e = logs.Find("Unable to parse time");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields.at("log_time"), "Jan x");
  EXPECT_EQ(e->fields.at("timeFormat"), "Stamp");
}

}  // namespace
