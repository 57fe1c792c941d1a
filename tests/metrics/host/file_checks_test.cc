/*
 * Tests three checks on files: whether a path exists, when a file last changed, and how many files
 * a directory holds. The first two use scratch files whose age or permissions the tests set. The
 * count is tested first with canned shell results, which pin the command line and the handling of
 * failures, and then through the real pipelines. A check is started, run once and judged by its
 * gauges, where nullopt means that no value was published under those labels, as distinct from a
 * published 0.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers/command_runner.h"
#include "helpers/log.h"
#include "metrics/host/file_last_modified.h"
#include "metrics/metrics.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace {

using helpers::CommandResult;
using helpers::Level;
using std::chrono::hours;
using std::chrono::minutes;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::SetAge;
using testing_support::StartedCheck;
using testing_support::TempDir;

TEST(FileDirExist, OnlyANonExistentPathIsAbsent) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.Write("present", "x");
  // The link's target is not created, so the link itself exists while following it fails.
  std::filesystem::create_symlink(dir.Path("nowhere"), dir.Path("dangling"));
  std::filesystem::create_symlink(file, dir.Path("link"));
  struct Case {
    std::string name{};
    std::string path{};
    int exists{};
  };
  // Links are followed, so the dangling one counts as absent while the one to a real file counts
  // as present. A path that runs through a regular file, as in present/child, and an empty path
  // are absent too, without an error being logged.
  const std::vector<Case> cases = {
      {"fde-dir", dir.path(), 1},
      {"fde-file", file, 1},
      {"fde-link", dir.Path("link"), 1},
      {"fde-missing", dir.Path("missing"), 0},
      {"fde-dangling-link", dir.Path("dangling"), 0},
      {"fde-below-a-file", file + "/child", 0},
      {"fde-empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto check = StartedCheck(
        MakeTest(c.name, "file_dir_exist", "{name: '" + c.path + "', component: files}"));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "file_dir_exist", {c.name, "file_dir_exist", "files", c.path}),
              c.exists);
    // The first entry appears just for an absent path, and the debug entry below in both outcomes.
    const auto absent = logs.Find("file_exist File/Dir does not exist");
    EXPECT_EQ(absent.has_value(), c.exists == 0);
    if (absent) {
      EXPECT_EQ(absent->fields.at("fileDirName"), c.path);
    }
    const auto debug = logs.Find("file_exist");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->fields.at("FileDirName"), std::to_string(c.exists));
    EXPECT_THAT(logs.Messages(Level::kError), IsEmpty());
  }
}

// Searching a directory without permissions fails with a permission error, which does not prove
// that the path is missing. The check reports 1 in that case, although locked/x was never created.
TEST(FileDirExist, APathWeMayNotSearchCountsAsPresent) {
  // Permission bits do not stop root, so the lookup would end in a plain "not found" and the case
  // could not arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string locked = dir.Path("locked");
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  auto check = StartedCheck(MakeTest("fde-locked", "file_dir_exist", "{name: '" + locked + "/x'}"));
  check->Run({});
  // Given back before the expectation and before `dir` goes out of scope, so that the directory
  // can be entered again for cleaning up.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  EXPECT_EQ(
      GaugeValue(*check, "file_dir_exist", {"fde-locked", "file_dir_exist", "", locked + "/x"}), 1);
}

// Covers both gauges: is_changed compares the file's time with a cutoff that lies `duration`
// before now, and changed_hours_ago gives its age whatever the duration is.
TEST(FileLastModified, PublishesWhetherAndWhenTheFileChanged) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    std::string name{};
    std::chrono::nanoseconds age{};
    std::string duration_param{};  // YAML fragment, empty for none
    std::string duration_label{};
    int changed{};
    double hours{};
  };
  // A file 10 minutes old lies within 30m, one 2 hours old does not. A missing or unreadable
  // duration gives 0 but still publishes the age and logs no error. A future time is later than
  // the cutoff, so it counts as changed and its age is negative. With -5m the cutoff lies 5
  // minutes ahead, and a file changed 10 minutes ago falls before it.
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
    // The value has to be there before it is read below. The tolerance of 0.01 hours, or 36
    // seconds, covers the time that passes between setting the age and running the check.
    const auto hours_ago = GaugeValue(*check, "changed_hours_ago", labels);
    ASSERT_TRUE(hours_ago.has_value());
    EXPECT_NEAR(*hours_ago, c.hours, 0.01);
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
  // The start of 2300 in UTC. A signed 64-bit count of nanoseconds ends about 9223372036 seconds
  // after 1970, so this time does not fit into one.
  constexpr time_t kYear2300 = 10413792000;
  // The first entry is the access time, which UTIME_OMIT leaves unchanged; the second is the
  // modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {kYear2300, 0}};
  struct stat st {};
  // The time is read back because a file system with a narrower range may store another value even
  // though the call succeeds.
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
  // Negative, since the file's time lies ahead of now.
  const double expected = static_cast<double>(::time(nullptr) - kYear2300) / 3600;
  EXPECT_NEAR(*hours_ago, expected, 0.01);
}

TEST(FileLastModified, HoursSinceHoldsToTheLongestSpan) {
  // The first factor is already a WideNanos, so the whole product is worked out in that type.
  constexpr metrics::WideNanos kHour = metrics::WideNanos{3600} * 1000 * 1000 * 1000;
  // 36525 days are 100 years of 365.25 days.
  constexpr metrics::WideNanos kCentury = kHour * 24 * 36525;
  struct Case {
    std::string name{};
    metrics::WideNanos then{};
    metrics::WideNanos now{};
    double hours{};
  };
  // Spans are held to what a signed 64-bit count of nanoseconds can carry, about 2562047.788 hours
  // either way. Four centuries are 3506400 hours, so both long rows end at that limit, while an
  // hour and a half comes out as exactly 1.5.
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
  EXPECT_THAT(logs.Messages(Level::kError),
              ElementsAre("File open error : open " + missing + ": no such file or directory"));
  // Nothing is published for the file, not even 0, so a file that cannot be opened is not mistaken
  // for one that is unchanged.
  EXPECT_EQ(
      GaugeValue(*check, "is_changed", {"flm-missing", "file_last_modified", "", missing, "5m"}),
      std::nullopt);
}

// Pins how the parameters turn into a command line: a span other than zero uses find with an age
// in minutes, a zero span a plain ls.
TEST(FileCount, RunsTheCountingPipelineForTheParameters) {
  struct Case {
    std::string name{};
    std::string directory{};
    std::string filetype{};
    std::string modified_before{};
    std::string line{};
  };
  // Spans become whole minutes, with halves going to the even neighbour: 90s is 1.5 and gives 2,
  // 30s is 0.5 and gives 0, 150s is 2.5 and gives 2, 210s is 3.5 and gives 4. A file type of "all"
  // or an empty one adds no name pattern. A negative span is passed on with its sign, as +-10.
  const std::vector<Case> cases = {
      {"fc-wav-24h", "/var/spool/x", "wav", "24h",
       "find /var/spool/x -mindepth 1 -type f -mmin +1440 -name *.wav | wc -l"},
      {"fc-all-0", "/var/spool/x", "all", "0", "ls /var/spool/x | wc -l"},
      {"fc-wav-0", "/var/spool/x/", "wav", "0", "ls /var/spool/x/*.wav | wc -l"},
      {"fc-none-0s", "/var/spool/x", "", "0s", "ls /var/spool/x | wc -l"},
      {"fc-90s", "/d", "all", "90s", "find /d -mindepth 1 -type f -mmin +2 | wc -l"},
      {"fc-30s", "/d", "all", "30s", "find /d -mindepth 1 -type f -mmin +0 | wc -l"},
      {"fc-150s-to-even", "/d", "all", "150s", "find /d -mindepth 1 -type f -mmin +2 | wc -l"},
      {"fc-210s-to-even", "/d", "all", "210s", "find /d -mindepth 1 -type f -mmin +4 | wc -l"},
      {"fc-1h30m", "/d", "log", "1h30m",
       "find /d -mindepth 1 -type f -mmin +90 -name *.log | wc -l"},
      {"fc-negative", "/d", "all", "-10m", "find /d -mindepth 1 -type f -mmin +-10 | wc -l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    // The count is the same in each row, since here it is the command line that varies.
    runner.OnShell(c.line, Output("3\n"));
    LogCapture logs;
    auto check =
        StartedCheck(MakeTest(c.name, "file_count",
                              "{directory: '" + c.directory + "', filetype: '" + c.filetype +
                                  "', modifiedBefore: '" + c.modified_before + "'}"));
    check->Run({});
    EXPECT_THAT(runner.ShellLines(), ElementsAre(c.line));
    EXPECT_EQ(GaugeValue(*check, "file_count",
                         {c.name, "file_count", "", c.directory, c.filetype, c.modified_before}),
              3);
  }
}

TEST(FileCount, ReadsTheCountAndReportsFailures) {
  const std::string line = "find /rec -mindepth 1 -type f -mmin +5 -name *.wav | wc -l";
  struct Case {
    std::string name{};
    std::string params{};
    CommandResult run{};
    // Holds nullopt where the run must not publish a gauge value.
    std::optional<double> count{};
    std::vector<std::string> errors{};
    bool warning{};
  };
  const std::string wav = "directory: /rec, filetype: wav, modifiedBefore: 5m";
  // Blanks around the number are ignored, and text that is no number counts as 0, as does exit
  // status 1 without output. Exit status 2 or a missing modifiedBefore logs an error and publishes
  // nothing. A count above 0 adds a warning for the component tovrel, but not for web.
  const std::vector<Case> cases = {
      {"fc-tovrel-3", "{component: tovrel, " + wav + "}", Output("3\n"), 3, {}, true},
      {"fc-tovrel-0", "{component: tovrel, " + wav + "}", Output("0\n"), 0, {}, false},
      {"fc-other-3", "{component: web, " + wav + "}", Output("  3  \n"), 3, {}, false},
      {"fc-garbage", "{component: web, " + wav + "}", Output("lots\n"), 0, {}, false},
      {"fc-empty", "{component: web, " + wav + "}", ExitStatus(1), 0, {}, false},
      {"fc-shell-fails",
       "{component: tovrel, " + wav + "}",
       ExitStatus(2),
       std::nullopt,
       {"Unable to execute `ls` command"},
       false},
      {"fc-no-span",
       "{component: web, directory: /rec, filetype: wav}",
       Output("3\n"),
       std::nullopt,
       {"Unable to parse duration."},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    runner.OnShell(line, c.run);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "file_count", c.params));
    check->Run({});
    // The expected labels are read off the row's parameters; without modifiedBefore the last label
    // is empty.
    const std::string component = c.params.find("tovrel") != std::string::npos ? "tovrel" : "web";
    const std::string span = c.params.find("5m") != std::string::npos ? "5m" : "";
    EXPECT_EQ(
        GaugeValue(*check, "file_count", {c.name, "file_count", component, "/rec", "wav", span}),
        c.count);
    EXPECT_THAT(logs.Messages(Level::kError), testing::ElementsAreArray(c.errors));
    const auto warnings = logs.Messages(Level::kWarning);
    EXPECT_EQ(warnings.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      // A warning row has two files_count entries, so the fields are checked on the very last
      // entry logged. Its fileType is the pattern *.wav, not the plain wav of the parameters.
      const auto entry = logs.Find("files_count");
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(logs.Entries().back().fields.at("fileType"), "*.wav");
      EXPECT_EQ(logs.Entries().back().fields.at("count"), "3");
    }
    // A published count is logged once, and a second time when it also warns; a failed run logs
    // none.
    if (c.count.has_value()) {
      EXPECT_EQ(logs.Count("files_count"), c.warning ? 2u : 1u);
    } else {
      EXPECT_EQ(logs.Count("files_count"), 0u);
    }
  }
  // One more failing run, outside the table, checks the fields of the error entry. It sets no
  // filetype, so the command has no name pattern.
  FakeCommandRunner runner;
  LogCapture logs;
  auto check = StartedCheck(
      MakeTest("fc-failure-entry", "file_count", "{directory: /rec, modifiedBefore: 5m}"));
  // Set after the check is started but before Run, which is when the command is needed.
  runner.OnShell("find /rec -mindepth 1 -type f -mmin +5 | wc -l", ExitStatus(2));
  check->Run({});
  const auto entry = logs.Find("Unable to execute `ls` command");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fields.at("err"), "exit status 2");
  EXPECT_EQ(entry->fields.at("exitCode"), "2");
}

// The pipelines on a real directory: find counts old regular files at any depth, ls the
// entries matching the pattern.
TEST(FileCount, CountsRealFiles) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The directory is an entry of its own for ls, but find skips it because it counts just regular
  // files.
  std::filesystem::create_directory(dir.Path("sub"));
  for (const std::string name : {"a.wav", "b.wav", "c.txt", "sub/d.wav"}) {
    ASSERT_TRUE(SetAge(dir.Write(name, "x"), hours(2)));
  }
  // Left at its current age, so the find rows with 1h pass over it while the ls rows count it.
  dir.Write("fresh.wav", "x");
  struct Case {
    std::string name{};
    std::string directory{};
    std::string filetype{};
    std::string modified_before{};
    double count{};
  };
  // For wav files find sees a, b and sub/d, while ls sees a, b and fresh, so both give 3 from
  // different files. For "all" find adds c.txt and gives 4, and ls lists the four files at the top
  // plus sub, which makes 5. With a missing directory wc still prints 0.
  const std::vector<Case> cases = {
      {"fc-host-old-wav", dir.path(), "wav", "1h", 3},
      {"fc-host-old-all", dir.path(), "all", "1h", 4},
      {"fc-host-ls-wav", dir.path() + "/", "wav", "0", 3},
      {"fc-host-ls-all", dir.path(), "all", "0", 5},
      {"fc-host-missing", dir.Path("missing"), "all", "1h", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto check =
        StartedCheck(MakeTest(c.name, "file_count",
                              "{directory: '" + c.directory + "', filetype: " + c.filetype +
                                  ", modifiedBefore: '" + c.modified_before + "'}"));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "file_count",
                         {c.name, "file_count", "", c.directory, c.filetype, c.modified_before}),
              c.count);
  }
}

}  // namespace
