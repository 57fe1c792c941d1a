/*
 * Checks the two gauges of the file_last_modified check: whether a file changed within a given
 * span, and how many hours ago it changed. Most tests stamp or omit a real file, run the check
 * once and read both gauges or the error entry. One test calls HoursSince directly, because its
 * limits lie beyond what real files conveniently show. Far-off times matter throughout, since they
 * do not fit a 64-bit count of nanoseconds.
 */
#include "metrics/host/file_last_modified.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace {

using helpers::Level;
using std::chrono::hours;
using std::chrono::minutes;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::SetAge;
using testing_support::StartedCheck;
using testing_support::TempDir;

TEST(FileLastModified, PublishesWhetherAndWhenTheFileChanged) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    std::string name{};
    // Age relative to now; a negative value puts the modification time in the future.
    std::chrono::nanoseconds age{};
    std::string duration_param{};  // YAML fragment, empty for none
    std::string duration_label{};
    int changed{};
    double hours{};
  };
  // The file counts as changed when its time lies after now minus the span. With 30m, an age of 10
  // minutes gives 1 and 2 hours gives 0. With -5m the cutoff is five minutes ahead, so a file 10
  // minutes old gives 0. A missing or unreadable duration also gives 0, yet the hours are still
  // published and the label keeps the text as written.
  const std::vector<Case> cases = {
      {"flm-10m-in-30m", minutes(10), ", duration: 30m", "30m", 1, 10.0 / 60},
      {"flm-2h-in-30m", hours(2), ", duration: 30m", "30m", 0, 2.0},
      {"flm-no-duration", minutes(10), "", "", 0, 10.0 / 60},
      {"flm-bad-duration", minutes(10), ", duration: soon", "soon", 0, 10.0 / 60},
      {"flm-future", -hours(1), ", duration: 30m", "30m", 1, -1.0},
      {"flm-negative-span", minutes(10), ", duration: -5m", "-5m", 0, 10.0 / 60},
      // The cutoff lies centuries ahead, beyond a 64-bit count of nanoseconds since 1970.
      {"flm-longest-negative-span", minutes(10), ", duration: -2562047h", "-2562047h", 0,
       10.0 / 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write(c.name, "data");
    ASSERT_TRUE(SetAge(file, c.age));
    LogCapture logs;
    auto check = StartedCheck(
        MakeTest(c.name, "file_last_modified",
                 "{filepath: '" + file + "', component: app" + c.duration_param + "}"));
    check->Run({});
    const std::vector<std::string> labels{c.name, "file_last_modified", "app", file,
                                          c.duration_label};
    EXPECT_EQ(GaugeValue(*check, "is_changed", labels), c.changed);
    const auto hours_ago = GaugeValue(*check, "changed_hours_ago", labels);
    ASSERT_TRUE(hours_ago.has_value());
    // 0.01 hours is 36 seconds, which leaves room for the time between stamping the file and
    // running the check.
    EXPECT_NEAR(*hours_ago, c.hours, 0.01);
    // An unreadable duration such as "soon" must not produce an error entry either.
    EXPECT_THAT(logs.Messages(Level::kError), IsEmpty());
    const auto debug = logs.Find("file_last_modified");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->fields.at("is_changed"), std::to_string(c.changed));
  }
}

// Modification times far from now are taken as they are, however far off.
TEST(FileLastModified, AFileStampedCenturiesAheadChangedWithinAnySpan) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.Write("future", "data");
  // Midnight UTC on 1 January 2300. As nanoseconds it is about 1.04e19, above the signed 64-bit
  // limit of about 9.22e18.
  constexpr time_t kYear2300 = 10413792000;
  // The first element is the access time, left unchanged by UTIME_OMIT; the second is the
  // modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {kYear2300, 0}};
  struct stat st {};
  // The time is read back because a file system may accept the call and yet store a different
  // value.
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &st) != 0 ||
      st.st_mtim.tv_sec != kYear2300) {
    GTEST_SKIP() << "the temporary file system cannot store the year 2300";
  }
  auto check = StartedCheck(
      MakeTest("flm-year-2300", "file_last_modified", "{filepath: '" + file + "', duration: 30m}"));
  check->Run({});
  const std::vector<std::string> labels{"flm-year-2300", "file_last_modified", "", file, "30m"};
  EXPECT_EQ(GaugeValue(*check, "is_changed", labels), 1);
  const auto hours_ago = GaugeValue(*check, "changed_hours_ago", labels);
  ASSERT_TRUE(hours_ago.has_value());
  // Negative, since the file's time is ahead. Now is taken after the run, and the tolerance covers
  // the gap.
  const double expected = static_cast<double>(::time(nullptr) - kYear2300) / 3600;
  EXPECT_NEAR(*hours_ago, expected, 0.01);
}

TEST(FileLastModified, HoursSinceHoldsToTheLongestSpan) {
  // Starting from a WideNanos keeps the whole product in the wide type, so the later
  // multiplications do not overflow a narrower one.
  constexpr metrics::WideNanos kHour = metrics::WideNanos{3600} * 1000 * 1000 * 1000;
  constexpr metrics::WideNanos kCentury = kHour * 24 * 36525;
  struct Case {
    std::string name{};
    metrics::WideNanos then{};
    metrics::WideNanos now{};
    double hours{};
  };
  // Results stop at the 64-bit nanosecond range: 2^63 ns divided by 3.6e12 ns per hour is about
  // 2562047.788 hours. Four centuries are 3506400 hours, so both far cases end at that limit, with
  // the sign kept.
  const std::vector<Case> cases = {
      {"hour-and-a-half", 0, kHour * 3 / 2, 1.5},
      {"future", kHour, 0, -1},
      {"four-centuries-ago", -4 * kCentury, 0, 2562047.7880152157},
      {"four-centuries-ahead", 4 * kCentury, 0, -2562047.7880152157},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(metrics::HoursSince(c.then, c.now), c.hours);
  }
}

TEST(FileLastModified, AnUnopenableFileLeavesTheGaugesAlone) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string missing = dir.Path("missing");
  LogCapture logs;
  auto check = StartedCheck(
      MakeTest("flm-missing", "file_last_modified", "{filepath: '" + missing + "', duration: 5m}"));
  check->Run({});
  // The failed open is the only error reported, and no value may appear under the labels
  // afterwards.
  EXPECT_THAT(logs.Messages(Level::kError),
              ElementsAre("File open error : open " + missing + ": no such file or directory"));
  EXPECT_EQ(
      GaugeValue(*check, "is_changed", {"flm-missing", "file_last_modified", "", missing, "5m"}),
      std::nullopt);
}

}  // namespace
