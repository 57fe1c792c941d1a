/*
 * Registers the process collector in a fresh registry for each test and reads the result back
 * through the exposed text. One test looks for the family names, the other compares
 * process_open_fds with a separate count of /proc/self/fd.
 */
#include "platform/prom/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace helpers {
namespace {

class ProcessCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterProcessCollector(registry); }
  Registry registry;
};

TEST_F(ProcessCollectorTest, ProcessFamiliesAreExposed) {
  const std::string text = registry.Expose();
  for (const char* name : {"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
                           "process_resident_memory_bytes", "process_start_time_seconds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes"}) {
    // The newline before and the space after pin the whole name at the start of a sample line, so
    // a HELP or TYPE line does not count.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
}

// process_open_fds counts this process's descriptors, not counting any the reading opens.
TEST_F(ProcessCollectorTest, OpenFdsFollowsTheDescriptorsOpen) {
  const auto open_fds = [this] {
    const std::string text = registry.Expose();
    const size_t at = text.find("\nprocess_open_fds ");
    // 18 is the length of the searched text: a newline, the 16 characters of process_open_fds and
    // a space.
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 18));
  };
  const auto listed = [] {
    double n = -1;  // the listing's own handle
    DIR* d = ::opendir("/proc/self/fd");
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
    return n;
  };
  EXPECT_EQ(open_fds(), listed());
  std::vector<int> fds;
  // Five more descriptors move the expected count, so a value remembered from the first scrape
  // would fail.
  for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(open_fds(), listed());
  for (const int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace helpers
