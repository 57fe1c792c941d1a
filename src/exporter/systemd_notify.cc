/*
 * Takes the service manager's variables out of the environment once, then sends it state messages
 * over a Unix datagram socket. The variables are parsed strictly, and a malformed number counts as
 * no value. Each message opens and closes its own socket, so the notifier holds nothing but the
 * address.
 */
#include "exporter/systemd_notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

namespace exporter {
namespace {

// NOLINTBEGIN(concurrency-mt-unsafe): read and cleared before any thread starts
std::optional<std::string> TakeEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  std::string value = v;
  ::unsetenv(name);
  return value;
}
// NOLINTEND(concurrency-mt-unsafe)

// A positive decimal number, or nullopt.
std::optional<unsigned long long> Positive(const std::optional<std::string>& text) {
  // Digits only, because strtoull would also accept leading blanks and a sign, and would wrap "-1"
  // to a huge number.
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // strtoull reports overflow through errno but does not clear it on success, so an older error
  // would look like one.
  errno = 0;
  const unsigned long long n = std::strtoull(text->c_str(), nullptr, 10);
  if (errno != 0 || n == 0) return std::nullopt;
  return n;
}

// Variables meant for one process name it by its id; absent, they are for whoever reads them.
bool ForThisProcess(const std::optional<std::string>& pid) {
  if (!pid) return true;
  const std::optional<unsigned long long> n = Positive(pid);
  return n && *n == static_cast<unsigned long long>(::getpid());
}

}  // namespace

SystemdEnvironment TakeSystemdEnvironment() {
  SystemdEnvironment env;
  env.notify_socket = TakeEnv("NOTIFY_SOCKET").value_or("");
  const std::optional<std::string> watchdog_usec = TakeEnv("WATCHDOG_USEC");
  const std::optional<std::string> watchdog_pid = TakeEnv("WATCHDOG_PID");
  // Both variables are already taken by now, so they leave the environment even when they name
  // another process.
  if (ForThisProcess(watchdog_pid)) {
    if (const auto usec = Positive(watchdog_usec)) {
      env.watchdog = std::chrono::microseconds(static_cast<long long>(*usec));
    }
  }
  const std::optional<std::string> listen_fds = TakeEnv("LISTEN_FDS");
  const std::optional<std::string> listen_pid = TakeEnv("LISTEN_PID");
  TakeEnv("LISTEN_FDNAMES");
  // Passed sockets always name the process they are for.
  if (listen_pid && ForThisProcess(listen_pid)) {
    constexpr int kFirst = 3;  // SD_LISTEN_FDS_START
    const unsigned long long n = Positive(listen_fds).value_or(0);
    // A count of 2 gives descriptors 3 and 4. The cap bounds the loop and keeps the cast to int in
    // range.
    for (unsigned long long i = 0; i < n && i < 1024; ++i) {
      const int fd = kFirst + static_cast<int>(i);
      const int flags = ::fcntl(fd, F_GETFD);
      // F_GETFD fails for a descriptor that is not open, and such a number is left out of the
      // list.
      if (flags < 0) continue;
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      env.listen_fds.push_back(fd);
    }
  }
  return env;
}

bool SystemdNotifier::Send(const std::string& state) const {
  if (socket_.empty() || (socket_[0] != '/' && socket_[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An address that fills sun_path is refused too, so a path keeps a zero byte after it.
  if (socket_.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  // The exact length matters for an abstract name, where trailing zero bytes would count as part
  // of the name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

void SystemdNotifier::Ready(const std::string& status) const { Send("READY=1\nSTATUS=" + status); }

void SystemdNotifier::Reloading() const {
  // Both lines travel in one datagram, so the time arrives with the state it belongs to.
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds()));
}

void SystemdNotifier::Stopping() const { Send("STOPPING=1"); }

void SystemdNotifier::Watchdog() const { Send("WATCHDOG=1"); }

long long MonotonicMicroseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 5000999 ns give 2000000 + 5000 = 2005000; the remainder below a microsecond is
  // dropped.
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace exporter
