/*
 * Checks how the process_cpu_mem check gets CPU and memory figures from top, and the fallbacks it
 * takes when the first snapshot is empty. The order is top on the exact name, then pgrep with one
 * snapshot per id, then the output of ps. The strict fake runner scripts every command expected on
 * that path, so a changed command line or an extra step shows up. The final test calls the text
 * helpers directly.
 */
#include "metrics/host/process_cpu_mem.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace metrics {
namespace {

using helpers::Level;
using testing_support::ExitStatus;
using testing_support::FakeCommandRunner;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::Output;
using testing_support::SeriesValue;
using testing_support::StartedCheck;

// Builds top's batch output for one process. The column header line matters, since decoding fails
// without it; the figures are inserted as text so that tests control their exact digits.
std::string TopSnapshot(const std::string& res, const std::string& cpu, const std::string& mem) {
  return "top - 10:00:00 up 1 day,  1 user,  load average: 0.00, 0.01, 0.05\n"
         "Tasks:   1 total,   0 running,   1 sleeping,   0 stopped,   0 zombie\n"
         "\n"
         "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n"
         "   4242 root      20   0  123456 " +
         res + "   1234 S  " + cpu + "  " + mem + "   0:01.00 nginx\n";
}

TEST(ProcessCpuMem, SingleProcessSnapshot) {
  struct Case {
    std::string name;
    std::string res, cpu, mem;
    double want_cpu, want_mem, want_size;
    std::vector<std::string> warnings, errors;
  };
  // Memory size is turned from KiB into GiB: 524288 / 1048576 is 0.5. 1000 KiB is about 0.00095
  // and is published as 0.01, not 0. The memory share keeps four decimals, so 0.12345 becomes
  // 0.1235. The CPU limits are exclusive: 60.0 gives no entry, 75 a warning, and 85 both the
  // warning and the error.
  const std::vector<Case> cases = {
      {"quiet", "524288", "12.5", "0.12345", 12.5, 0.1235, 0.5, {}, {}},
      {"at-60", "1000", "60.0", "1.0", 60, 1, 0.01, {}, {}},
      {"warm",
       "1000",
       "75.0",
       "1.0",
       75,
       1,
       0.01,
       {"cpumem_utilization CPU utilization has gone beyond 60 percent"},
       {}},
      {"hot",
       "1000",
       "85.0",
       "1.0",
       85,
       1,
       0.01,
       {"cpumem_utilization CPU utilization has gone beyond 60 percent"},
       {"cpumem_utilization CPU utilization has gone beyond 80 percent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner(FakeCommandRunner::kStrict);
    runner.OnShell("top -b -n 1 -p $(pgrep -x nginx)", Output(TopSnapshot(c.res, c.cpu, c.mem)));
    LogCapture logs;
    StartedCheck(MakeTest(c.name, "process_cpu_mem", "{processName: nginx, component: web}"),
                 "recorders")
        ->Run({});
    const std::vector<std::string> labels = {c.name, "process_cpu_mem", "nginx", "web"};
    EXPECT_EQ(SeriesValue("korrin_exporter_cpu_usage", labels), c.want_cpu);
    EXPECT_DOUBLE_EQ(*SeriesValue("korrin_exporter_memory_usage", labels), c.want_mem);
    EXPECT_EQ(SeriesValue("korrin_exporter_memory_size", labels), c.want_size);
    EXPECT_EQ(logs.Messages(Level::kWarning), c.warnings);
    EXPECT_EQ(logs.Messages(Level::kError), c.errors);
  }
}

TEST(ProcessCpuMem, SeveralProcessesAreSummed) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  // An empty first snapshot is what sends the check on to list the ids with pgrep.
  runner.OnShell("top -b -n 1 -p $(pgrep -x asterisk)", Output(""));
  // Splitting this output at line breaks leaves an empty third piece, so a snapshot for '' has to
  // be scripted as well.
  runner.On({"pgrep", "asterisk"}, Output("101\n102\n"));
  runner.OnShell("top -b -n 1 -p '101'", Output(TopSnapshot("524288", "10.0", "1.5")));
  runner.OnShell("top -b -n 1 -p '102'", Output(TopSnapshot("524288", "20.0", "2.5")));
  runner.OnShell("top -b -n 1 -p ''", Output(""));
  LogCapture logs;
  StartedCheck(MakeTest("ast", "process_cpu_mem", "{processName: asterisk}"), "recorders")->Run({});
  const std::vector<std::string> labels = {"ast", "process_cpu_mem", "asterisk", ""};
  // The sums are 10 + 20 for CPU, 1.5 + 2.5 for the memory share and twice 524288 KiB, which is 1
  // GiB.
  EXPECT_EQ(SeriesValue("korrin_exporter_cpu_usage", labels), 30);
  EXPECT_EQ(SeriesValue("korrin_exporter_memory_usage", labels), 4);
  EXPECT_EQ(SeriesValue("korrin_exporter_memory_size", labels), 1);
  EXPECT_EQ(logs.Count("Multiple processes exist with name[asterisk]"), 1u);
  // The empty id after the last line break contributes a zero snapshot.
  EXPECT_EQ(runner.ShellLines().back(), "top -b -n 1 -p ''");
}

TEST(ProcessCpuMem, FallsBackToPsAndSkipsShortLines) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell("top -b -n 1 -p $(pgrep -x java)", Output(""));
  // With no id from pgrep either, the check turns to ps, whose lines also match on arguments.
  runner.On({"pgrep", "java"}, ExitStatus(1));
  // Only 777, the sixth word of the first line, goes on to top. The line of the grep command
  // itself and the one with two words yield no id; a snapshot for either would be an unscripted
  // command.
  runner.OnShell(
      "ps -ef | grep java",
      Output("root 1 2 3 4 777 java -jar x\nroot 9 0 0 10:00 ? grep java\nshort line\n"));
  runner.OnShell("top -b -n 1 -p '777'", Output(TopSnapshot("2048", "5.0", "0.5")));
  LogCapture logs;
  StartedCheck(MakeTest("java", "process_cpu_mem", "{processName: java}"), "recorders")->Run({});
  EXPECT_EQ(SeriesValue("korrin_exporter_cpu_usage", {"java", "process_cpu_mem", "java", ""}), 5);
}

TEST(ProcessCpuMem, NoProcessLeavesGaugesAlone) {
  FakeCommandRunner runner(FakeCommandRunner::kStrict);
  runner.OnShell("top -b -n 1 -p $(pgrep -x ghost)", Output(""));
  runner.On({"pgrep", "ghost"}, ExitStatus(1));
  // The search always finds its own grep process, so this line alone must not count as a match.
  runner.OnShell("ps -ef | grep ghost", Output("root 9 0 0 10:00 ? grep ghost\n"));
  LogCapture logs;
  StartedCheck(MakeTest("ghost", "process_cpu_mem", "{processName: ghost}"), "recorders")->Run({});
  // No zero is published: a process that was not found leaves no series, and one entry reports it.
  EXPECT_EQ(SeriesValue("korrin_exporter_cpu_usage", {"ghost", "process_cpu_mem", "ghost", ""}),
            std::nullopt);
  EXPECT_EQ(logs.Count("pids not found for process=ghost"), 1u);
}

TEST(ProcessCpuMem, MemorySumIsSinglePrecisionText) {
  // The running total is kept as text in exponent form, and the result of one call can be fed into
  // the next, as in 12345 + 0.1 below.
  EXPECT_EQ(AddMemoryText("0", "12345"), "1.2345E+04");
  EXPECT_EQ(AddMemoryText("1.2345E+04", "0.1"), "1.23451E+04");
  // A figure with a unit suffix cannot be added and gives an empty string. Since an empty total
  // also stays empty, one such figure voids the rest of the sum.
  EXPECT_EQ(AddMemoryText("0", "1.2g"), "");
  EXPECT_EQ(AddMemoryText("", "5"), "");
  LogCapture logs;
  const TopFigures none = DecodeTopSnapshot("no header here\n");
  // A snapshot without the header line decodes to zero figures and one log entry, so callers still
  // get a usable text for the sum.
  EXPECT_EQ(none.res, "0");
  EXPECT_EQ(logs.Count("Failed to decode cpu/memory utilization"), 1u);
}

}  // namespace
}  // namespace metrics
