/*
 * Checks the way of a log entry from level, message and fields to one line of text, and on to the
 * hooks. The format tests pass hand-built entries straight to the formatters, while the logger
 * tests discard the output and watch through hooks instead. Lines are compared exactly, so
 * timestamps are left out or pinned to a fixed time and zone. The time zone test changes TZ for
 * the whole process and clears it at its end.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace helpers {
namespace {

// Stamps the entry with the current time, so a test that prints the time has to overwrite it
// first.
Entry MakeEntry(Level level, std::string msg, Fields fields) {
  return Entry{std::chrono::system_clock::now(), level, std::move(msg), std::move(fields)};
}

TEST(LogFormat, QuotesOnlyValuesThatNeedIt) {
  struct Case {
    LogValue value;
    const char* want;
  };
  // A space, quote, line feed, colon or non-ASCII byte brings on quotes, yet an empty value stays
  // bare. Inside the quotes the line feed is escaped while the UTF-8 bytes stay as they are. The
  // map prints with sorted keys, and its own spaces and colons force the quotes.
  const Case cases[] = {
      {"plain", "k=plain"},
      {"a-b.c/d@e^f+g_h", "k=a-b.c/d@e^f+g_h"},
      {"", "k="},
      {"two words", "k=\"two words\""},
      {"quote\"in", "k=\"quote\\\"in\""},
      {"line\nbreak", "k=\"line\\nbreak\""},
      {"colon:", "k=\"colon:\""},
      {"caf\xC3\xA9", "k=\"caf\xC3\xA9\""},
      {int64_t{-42}, "k=-42"},
      {true, "k=true"},
      {12.300000190734863, "k=12.300000190734863"},
      {1e6, "k=1e+06"},
      {std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}, "k=\"map[a:1 b:2]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatEntry(MakeEntry(Level::kInfo, "", {{"k", c.value}}), false),
              std::string("level=info ") + c.want + "\n");
  }
}

TEST(LogFormat, FixedKeysFirstThenFieldsInKeyOrder) {
  // The order is by byte value, not alphabetical: 'A' (0x41) comes before '_' (0x5f), which comes
  // before 'a' (0x61).
  const Entry e = MakeEntry(Level::kWarning, "disk nearly full",
                            {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "3"}, {"_x", "4"}});
  EXPECT_EQ(FormatEntry(e, false),
            "level=warning msg=\"disk nearly full\" Alpha=2 _x=4 alpha=3 zeta=1\n");
}

TEST(LogFormat, EmptyMessageHasNoMsgKey) {
  EXPECT_EQ(FormatEntry(MakeEntry(Level::kError, "", {{"a", "b"}}), false), "level=error a=b\n");
}

TEST(LogFormat, InitializeLogEntryAsSyslogCarriesIt) {
  const Entry e = MakeEntry(Level::kInfo, "InitializeLog",
                            {{"korrin-exporter", "Added syslog hook to korrin-exporter logging"}});
  EXPECT_EQ(FormatEntry(e, false),
            "level=info msg=InitializeLog korrin-exporter=\"Added syslog hook to korrin-exporter "
            "logging\"\n");
}

TEST(LogFormat, TimeStampIsRfc3339InLocalZone) {
  setenv("TZ", "UTC", 1);
  // The C library is only sure to pick up a changed TZ after tzset, so each change is followed by
  // one.
  tzset();
  Entry e = MakeEntry(Level::kInfo, "m", {});
  e.time = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(FormatEntry(e, true), "time=\"2023-11-14T22:13:20Z\" level=info msg=m\n");
  // The same instant again: Berlin is one hour ahead of UTC in November, so 22:13:20Z becomes
  // 23:13:20+01:00.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatEntry(e, true), "time=\"2023-11-14T23:13:20+01:00\" level=info msg=m\n");
  unsetenv("TZ");
  tzset();
}

TEST(LogFormat, ColouredVariant) {
  // The message's trailing line feed is dropped, and "hot" is padded with 41 spaces to 44 columns.
  // The 7 prints as four digits, and fields are sorted and quoted as in the plain form.
  const Entry e = MakeEntry(Level::kWarning, "hot\n", {{"b", "x y"}, {"a", "1"}});
  EXPECT_EQ(FormatColoured(e, 7), "\x1b[33mWARN\x1b[0m[0007] hot" + std::string(41, ' ') +
                                      "  \x1b[33ma\x1b[0m=1 \x1b[33mb\x1b[0m=\"x y\"\n");
}

TEST(MessageForms, PlainAndLine) {
  // A space goes only between two neighbours that are both not strings: 1 and 2 are parted, while
  // "a" and 1 are joined.
  EXPECT_EQ(Sprint({"a", 1, 2, "b", 3.5, true, false}), "a1 2b3.5 true false");
  EXPECT_EQ(Sprint({"pids not found for process=", "nginx"}), "pids not found for process=nginx");
  EXPECT_EQ(Sprintln({"Pillar file does not contain attribute :", "network"}),
            "Pillar file does not contain attribute : network");
  // The line form puts a space between all operands, strings included, and returns no line feed.
  EXPECT_EQ(Sprintln({"a", 1, 2}), "a 1 2");
}

TEST(Logger, LevelFiltersBeforeHooksAndFatalExits) {
  Logger logger;
  logger.SetOutput(Logger::Output::kDiscard);
  int exit_status = -1;
  // Takes the place of ending the process, so the test can go on after Fatal and see the status.
  logger.SetExitFunction([&](int s) { exit_status = s; });
  struct Recorder : LogHook {
    std::vector<std::string> lines;
    platform::Result<void> Fire(const Entry&, const std::string& formatted) override {
      lines.push_back(formatted);
      return {};
    }
  };
  auto rec = std::make_shared<Recorder>();
  logger.AddHook(rec);
  logger.SetTimestamps(false);
  // The level has not been set yet, and the default lets Info through but not Debug.
  logger.Debug("hidden");
  logger.Info("shown");
  logger.SetLevel(Level::kDebug);
  logger.Debug("now shown");
  EXPECT_EQ(exit_status, -1);
  logger.Fatal("the end");
  EXPECT_EQ(exit_status, 1);
  // Discarding the output does not keep entries from the hooks, and the fatal entry reaches them
  // too. "hidden" is absent because it was filtered before any hook ran.
  EXPECT_EQ(rec->lines,
            (std::vector<std::string>{"level=info msg=shown\n", "level=debug msg=\"now shown\"\n",
                                      "level=fatal msg=\"the end\"\n"}));
}

// A hook that fails does not stop the entry: its reason goes to standard error, and the hooks
// after it still get the entry.
TEST(Logger, FailedHookIsReportedAndTheOthersStillFire) {
  Logger logger;
  logger.SetOutput(Logger::Output::kDiscard);
  logger.SetTimestamps(false);
  struct Refusing : LogHook {
    platform::Result<void> Fire(const Entry&, const std::string&) override {
      return platform::Error{"socket gone"};
    }
  };
  struct Counting : LogHook {
    int fired = 0;
    platform::Result<void> Fire(const Entry&, const std::string&) override {
      ++fired;
      return {};
    }
  };
  auto counting = std::make_shared<Counting>();
  // The failing hook must come first: with the order reversed, the count would not show that a
  // failure lets later hooks run.
  logger.AddHook(std::make_shared<Refusing>());
  logger.AddHook(counting);
  ::testing::internal::CaptureStderr();
  logger.Info("one");
  logger.Info("two");
  // Two identical reports show that a hook stays registered after failing and is tried again for
  // the next entry.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to fire hook: socket gone\nFailed to fire hook: socket gone\n");
  EXPECT_EQ(counting->fired, 2);
}

}  // namespace
}  // namespace helpers
