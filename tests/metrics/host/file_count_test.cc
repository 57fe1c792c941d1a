/*
 * Drives the file_count check in three ways: with a table of parameters, with a table of command
 * results, and on a real temporary directory. The first two tests put a strict fake runner in
 * place, so they pin the exact pipeline text and the reading of its output, while the third lets
 * the pipeline run for real. The check is never handed the runner or the log capture, so both are
 * created before the check runs. The published gauge is then looked up by its complete label list,
 * which must match the parameters as they were written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace {

using helpers::CommandResult;
using helpers::Level;
using std::chrono::hours;
using testing::ElementsAre;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::SetAge;
using testing_support::StartedCheck;
using testing_support::TempDir;

// The shape of the pipeline depends on the parsed duration: a non-zero one selects find with
// -mmin, a zero one selects ls. The file type adds a pattern to either form.
TEST(FileCount, RunsTheCountingPipelineForTheParameters) {
  struct Case {
    std::string name{};
    std::string directory{};
    std::string filetype{};
    std::string modified_before{};
    std::string line{};
  };
  // Durations become whole minutes, with halves going to the even neighbour: 90s is 1.5 and gives
  // +2, 150s is 2.5 and also gives +2, 210s is 3.5 and gives +4. 30s rounds to 0 but still uses
  // find, so the choice of ls rests on the duration itself and not on the rounded minutes. A
  // negative span keeps its sign after the plus, as in +-10. Both "all" and an empty type leave
  // the pattern out.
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
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    // The output is the same in all cases, because only the command line is under test here.
    runner.OnShell(c.line, Output("3\n"));
    LogCapture logs;
    auto check =
        StartedCheck(MakeTest(c.name, "file_count",
                              "{directory: '" + c.directory + "', filetype: '" + c.filetype +
                                  "', modifiedBefore: '" + c.modified_before + "'}"));
    check->Run({});
    // Exactly one shell line may have been run, so a second or repeated command fails the case
    // too.
    EXPECT_THAT(runner.ShellLines(), ElementsAre(c.line));
    // The last label is the duration as written, such as "90s", not the minutes derived from it.
    // The empty third label is the component, which these parameters leave out.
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
    std::optional<CommandResult> run{};  // unset: no command may run
    // Unset when the gauge must have no value for these labels, which differs from a published 0.
    std::optional<double> count{};
    std::vector<std::string> errors{};
    bool warning{};
  };
  const std::string wav = "directory: /rec, filetype: wav, modifiedBefore: 5m";
  // A warning needs both the tovrel component and a count above zero. Blanks around the number are
  // ignored, text that is no number counts as 0, and so does exit status 1. Exit status 2 or a
  // missing modifiedBefore gives an error entry and no gauge value.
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
       std::nullopt,
       std::nullopt,
       {"Unable to parse duration."},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    // Without a scripted result the strict runner knows no command, which is how the case with no
    // duration shows that parsing fails before anything is run.
    if (c.run) runner.OnShell(line, *c.run);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "file_count", c.params));
    check->Run({});
    // The expected labels are read back from the parameter text. This works only while "tovrel"
    // and "5m" occur nowhere else in it, so a new case must not use them in a path or type.
    const std::string component = c.params.find("tovrel") != std::string::npos ? "tovrel" : "web";
    const std::string span = c.params.find("5m") != std::string::npos ? "5m" : "";
    EXPECT_EQ(
        GaugeValue(*check, "file_count", {c.name, "file_count", component, "/rec", "wav", span}),
        c.count);
    EXPECT_THAT(logs.Messages(Level::kError), testing::ElementsAreArray(c.errors));
    const auto warnings = logs.Messages(Level::kWarning);
    EXPECT_EQ(warnings.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      const auto entry = logs.Find("files_count");
      ASSERT_TRUE(entry.has_value());
      // The warning has to be the last entry written. It carries the pattern "*.wav" rather than
      // the bare type "wav".
      EXPECT_EQ(logs.Entries().back().fields.at("fileType"), "*.wav");
      EXPECT_EQ(logs.Entries().back().fields.at("count"), "3");
    }
    if (c.count.has_value()) {
      // A successful count writes one files_count entry, and the warning adds a second under the
      // same message. A failed run writes none.
      EXPECT_EQ(logs.Count("files_count"), c.warning ? 2u : 1u);
    } else {
      EXPECT_EQ(logs.Count("files_count"), 0u);
    }
  }
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  LogCapture logs;
  auto check = StartedCheck(
      MakeTest("fc-failure-entry", "file_count", "{directory: /rec, modifiedBefore: 5m}"));
  // Scripting the line after the check has started is early enough, since the command is issued by
  // Run.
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
  std::filesystem::create_directory(dir.Path("sub"));
  // Four files are made two hours old, one of them a level down; fresh.wav below keeps its current
  // time and so falls outside a one-hour limit.
  for (const std::string name : {"a.wav", "b.wav", "c.txt", "sub/d.wav"}) {
    ASSERT_TRUE(SetAge(dir.Write(name, "x"), hours(2)));
  }
  dir.Write("fresh.wav", "x");
  struct Case {
    std::string name{};
    std::string directory{};
    std::string filetype{};
    std::string modified_before{};
    double count{};
  };
  // For find, a.wav, b.wav and sub/d.wav make 3, and c.txt makes 4. For ls, the pattern matches
  // a.wav, b.wav and fresh.wav, again 3, while the plain listing has the four top-level files and
  // the directory sub, hence 5. A missing directory gives 0 because the pipeline ends in wc, which
  // still prints a count when find fails.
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
