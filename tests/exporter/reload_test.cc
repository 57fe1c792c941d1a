/*
 * Starts real tests from a config file in a scratch directory, rewrites that file and calls
 * Reload, then looks at the result from outside: the check's gauge, the exposed run counters, the
 * log and the status table. Commands go to a fake runner, but the scheduler and its clock are
 * real, so the code polls for first runs. A refused file must leave the running tests as they
 * were, while an accepted one may touch only the entries that differ.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "exporter/command.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeCommandRunner;
using testing_support::Output;

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override { runner_.On({"pgrep", "nginx"}, Output("42\n")); }

  // Overwrites the same path on each call. The stream is a temporary, so it is flushed and closed
  // at the end of that statement, before Reload reads the file.
  std::string Config(const std::string& text) {
    std::ofstream(dir_ + "/config.yaml") << text;
    return dir_ + "/config.yaml";
  }
  // The freq is in seconds and a first run comes one period after the start: the default 1 runs
  // soon, while 3600 never comes due within a test.
  static std::string Entry(const std::string& name, int freq = 1) {
    return "  - {name: " + name + ", type: process_check, freq: " + std::to_string(freq) +
           ", params: {processName: nginx}}\n";
  }
  static std::optional<double> Up(const std::string& name) {
    return testing_support::SeriesValue("rl_process_up", {name, "process_check", "", "nginx"});
  }
  // Matches the whole label set in the scrape text, so an absent series gives nullopt, which is
  // distinct from a counter at 0.
  std::optional<double> Runs(const std::string& name) {
    return testing_support::ExposedValue(
        registry_.Expose(), "rl_test_runs_total{metric_name=\"" + name +
                                "\",metric_type=\"process_check\",subsystem=\"hosts\"} ");
  }
  // Start-up on the given file.
  std::unique_ptr<RunningTests> Start(const std::string& text) {
    Options options;
    // Reload takes no path: it rereads the one given here, which is why Config keeps writing to
    // one file.
    options.config = Config(text);
    options.name_space = "rl";
    const platform::Result<YAML::Node> root = ReadConfigFile(options.config);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and this
    // function returns one; value_or lets it carry on with an empty node.
    EXPECT_TRUE(root) << root.error();
    const DecodedConfig decoded = DecodeYamlConfig(root.value_or(YAML::Node()));
    EXPECT_TRUE(decoded.all_decoded) << decoded.all_decoded.error();
    auto tests = std::make_unique<RunningTests>(options, "hosts", &scheduler_, &self_, &table_);
    EXPECT_TRUE(tests->Start(decoded.config.Tests));
    return tests;
  }

  // The order of the members matters: dir_ is built from scratch_ and self_ from registry_.
  // Destruction runs in reverse, so the scheduler goes before the table, metrics and registry.
  testing_support::TempDir scratch_;
  const std::string dir_ = scratch_.path();
  FakeCommandRunner runner_;
  testing_support::LogCapture logs_;
  helpers::Registry registry_;
  SelfMetrics self_{"hosts", "rl", registry_};
  TestTable table_;
  Scheduler scheduler_;
};

TEST_F(ReloadTest, KeepsUnchangedDropsRemovedStartsNewAndRefusesBadFiles) {
  auto tests =
      Start("subsystem: hosts\nmetrics:\n" + Entry("keep") + Entry("gone") + Entry("hourly", 3600));
  // Waits up to 500 x 10 ms = 5 s for both tests, since each runs on its own schedule and one may
  // finish before the other.
  for (int i = 0; i < 500 && !(Up("gone") && Runs("keep") >= 1); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(Up("gone"), 1);
  const double keep_runs = *Runs("keep");
  ASSERT_GE(keep_runs, 1);

  // Files that must change nothing: each reports why, and is logged at error level.
  struct Bad {
    std::string text;
    std::string error_part;
  };
  // None of these files lists "gone", so a reload that applied even part of one would drop its
  // series and fail the check on Up below.
  const std::vector<Bad> bad = {
      {"metrics: [\n", "Unable to load config file: While parsing config: yaml: "},
      {"subsystem: hosts\nmetrics: 5\n", "Error parsing YAML file: "},
      {"subsystem: other\nmetrics:\n" + Entry("keep"), "subsystem changed"},
      // An emptied file, or one that lost its subsystem line, is said to be so.
      {"", "the file has no subsystem and no tests (running: subsystem \"hosts\")"},
      {"# nothing yet\n", "the file has no subsystem and no tests"},
      {"metrics:\n" + Entry("keep"), "the file has no subsystem (running: \"hosts\")"},
      {"subsystem: hosts\nmetrics:\n" + Entry("keep") + Entry("keep"),
       "duplicate metric name: keep"},
      {"subsystem: hosts\nmetrics:\n" + Entry("keep") +
           "  - {name: x, type: no_such_check, freq: 5}\n",
       "This test type is unknown"},
      {"subsystem: hosts\nmetrics:\n" + Entry("keep", 0), "Invalid test frequency"},
      {"subsystem: hosts\nmetrics:\n" + Entry("keep") +
           "  - {name: t, type: process_check, freq: 5, timeout: -1}\n",
       "Invalid test timeout"},
      // A check whose client cannot be built: start-up's fatal entry, never the reload's.
      {"subsystem: hosts\nmetrics:\n" + Entry("keep") +
           "  - {name: pods, type: kube_annotation, freq: 5, params: {kubeconfig: "
           "/nonexistent/kc, annotation: a}}\n",
       "stat /nonexistent/kc: no such file or directory (name=pods)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    Config(b.text);
    const platform::Result<void> reloaded = tests->Reload();
    EXPECT_FALSE(reloaded);
    EXPECT_NE(reloaded.error().find(b.error_part), std::string::npos) << reloaded.error();
    EXPECT_EQ(self_.reload_ok->Get({}), 0);
    EXPECT_EQ(Up("gone"), 1);  // still running
  }
  EXPECT_EQ(logs_.Count("Unable to reload config file"), bad.size());
  EXPECT_EQ(logs_.Messages(helpers::Level::kFatal), std::vector<std::string>{});

  // Taken after start-up and the refused files, so that only creations by the next reload are
  // counted.
  const size_t created = logs_.Count("Creating Test");
  // Here "hourly" moves ahead of "keep" with its fields unchanged: a new position alone must not
  // restart a test, yet the table has to follow it.
  Config("subsystem: hosts\nmetrics:\n" + Entry("hourly", 3600) + Entry("keep") + Entry("fresh"));
  const platform::Result<void> reloaded = tests->Reload();
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(self_.reload_ok->Get({}), 1);
  EXPECT_EQ(logs_.Count("Creating Test"), created + 1);  // only the new test
  // The removed test's series are gone, from its check's family and the self-metrics.
  EXPECT_EQ(Up("gone"), std::nullopt);
  EXPECT_EQ(Runs("gone"), std::nullopt);
  // The unchanged test keeps its record (its count goes on) and the new one starts at 0.
  EXPECT_GE(Runs("keep"), keep_runs);
  // Read straight after the reload, while the first run of "fresh" is still about a second away.
  EXPECT_EQ(Runs("fresh"), 0);
  const auto rows = table_.Statuses();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "hourly");  // file order
  EXPECT_EQ(rows[2].name, "fresh");
  for (int i = 0; i < 500 && !Up("fresh"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Up("fresh"), 1);
}

// A changed entry is a new test: new counters, and the old check's series go.
TEST_F(ReloadTest, ChangedEntryStartsAgain) {
  auto tests = Start("subsystem: hosts\nmetrics:\n" + Entry("web"));
  for (int i = 0; i < 500 && !Up("web"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Up("web"), 1);
  // Name, type and freq stay the same; the added component parameter alone makes the entry a
  // changed one.
  Config(
      "subsystem: hosts\nmetrics:\n  - {name: web, type: process_check, freq: 1, params: "
      "{processName: nginx, component: ui}}\n");
  const platform::Result<void> reloaded = tests->Reload();
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(Up("web"), std::nullopt);
  EXPECT_EQ(Runs("web"), 0);
  EXPECT_NE(logs_.Find("Config reloaded"), std::nullopt);
  EXPECT_EQ(logs_.Find("Config reloaded")->fields.at("changed"), "1");
}

}  // namespace
}  // namespace exporter
