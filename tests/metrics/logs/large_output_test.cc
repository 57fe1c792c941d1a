// A grep answer of 200 MB: the runner gathers it once and the check scans its lines in place,
// so the run's peak memory stays close to the output's size (not twice it).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "log_fixtures.h"
#include "metrics/logs/grep_text.h"
#include "support/fakes.h"

namespace {

// g++ defines __SANITIZE_*__; clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORRIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORRIN_SANITIZED 1
#endif
#endif
#ifdef KORRIN_SANITIZED
constexpr bool kSanitized = true;  // shadow memory and quarantine make the figure meaningless
#else
constexpr bool kSanitized = false;
#endif

// Kilobytes of a /proc/self/status line ("VmRSS", "VmHWM").
long StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

TEST(LargeOutput, GrepTextHoldsA200MBAnswerOnce) {
  if (kSanitized) GTEST_SKIP() << "peak memory is only measured without sanitizers";
  // 2,000,000 lines of 100 bytes, every one inside the window.
  const std::string stamp = logs_testing::Rfc3339Ago(std::chrono::seconds(30));
  std::string line = stamp + " ERROR ";
  line.append(99 - line.size(), 'x');
  line.push_back('\n');
  constexpr long kLines = 2'000'000;
  logs_testing::TempLog file("");
  {
    std::string chunk;
    for (int i = 0; i < 10'000; ++i) chunk += line;
    std::ofstream out(file.path(), std::ios::binary);
    for (long i = 0; i < kLines / 10'000; ++i) out << chunk;
  }
  const double output_kb = static_cast<double>(kLines * line.size()) / 1024;

  // Measured in a child so nothing else of this process counts towards the peak.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto check = metrics::NewGrepText(testing_support::MakeTest(
        "big", "grep_text",
        "{logName: " + file.path() + ", grepText: ERROR, duration: 5m, timeFormat: RFC3339}"));
    check->Init("logs", "korrin_exporter");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
    const long before = StatusKb("VmRSS");
    check->Run(std::chrono::system_clock::now());
    const long peak = StatusKb("VmHWM");
    const auto counted = testing_support::SeriesValue("korrin_exporter_grep_text",
                                                      {"big", "grep_text", "ERROR", "5m", ""});
    const std::string report = std::to_string(peak - before) + " " +
                               std::to_string(static_cast<long>(counted.value_or(-1))) + "\n";
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  pollfd pfd{fds[0], POLLIN, 0};
  char buf[256];
  while (::poll(&pfd, 1, 300'000) > 0) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::istringstream in(report);
  long growth_kb = -1;
  long counted = -1;
  in >> growth_kb >> counted;
  EXPECT_EQ(counted, kLines);
  // Peak growth of the run is about 1.04 times the output (the output plus one 8 MB block);
  // gathering it in a doubling string and then copying it into a vector of lines took over 2x.
  EXPECT_GT(growth_kb, 0);
  EXPECT_LT(growth_kb, 1.3 * output_kb) << "output " << output_kb << " KB";
  std::printf("200 MB grep answer: peak growth %.2f x the output\n", growth_kb / output_kb);
}

}  // namespace
