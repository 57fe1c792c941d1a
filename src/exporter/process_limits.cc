/*
 * Reads and raises the process's open-file limit, and probes which descriptor numbers are taken.
 */
#include "exporter/process_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "exporter/http_server.h"

namespace exporter {

int LowestFreeDescriptor(int open_fd) {
  // A minimum of 0 makes the duplicate take the lowest free number, which closing it frees again.
  const int fd = ::fcntl(open_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::numeric_limits<int>::max();  // none free at all
  ::close(fd);
  return fd;
}

int ConnectionDescriptorBudget() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // A limit of 1024 gives 512; 100 gives 64, as its half is under the floor.
  return lim.rlim_cur == RLIM_INFINITY
             ? kMaxConnections
             : static_cast<int>(std::clamp<rlim_t>(lim.rlim_cur / 2, 64, kMaxConnections));
}

long RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? kMaxConnections * 2L : static_cast<long>(lim.rlim_cur);
}

}  // namespace exporter
