#include "metrics/logs/log_entries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace {

using metrics::Time;
using std::chrono::minutes;

TEST(LogEntriesTest, SpanReadingAndItsEntries) {
  struct Case {
    std::string text;
    bool ok;
    std::chrono::nanoseconds span;
    std::string err;
  };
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
    testing_support::LogCapture logs;
    std::chrono::nanoseconds span{};
    EXPECT_EQ(metrics::ReadSpanOrLog("t", "grep_text", c.text, &span), c.ok);
    if (c.ok) {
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
  metrics::RunWindow w{Time::Unix(1000), Time::Unix(1300, 500000000)};
  metrics::LogTimeWindow("t", "error_check", w, minutes(5));
  const auto e = logs.Find("Time window");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, helpers::Level::kDebug);
  EXPECT_EQ(e->fields.at("start"), "1970-01-01 00:16:40 +0000 UTC");
  EXPECT_EQ(e->fields.at("end"), "1970-01-01 00:21:40.5 +0000 UTC");
  EXPECT_EQ(e->fields.at("duration"), "5m0s");
}

TEST(LogEntriesTest, UnableToParseTimeEntry) {
  testing_support::LogCapture logs;
  metrics::LogUnableToParseTime("t", "grep_text", "bad", "x", "rfc3339");
  const auto e = logs.Find("Unable to parse time");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, helpers::Level::kError);
  const std::map<std::string, std::string> want = {{"name", "t"},
                                                   {"type", "grep_text"},
                                                   {"err", "bad"},
                                                   {"log_time", "x"},
                                                   {"timeFormat", "rfc3339"}};
  EXPECT_EQ(e->fields, want);
}

}  // namespace
