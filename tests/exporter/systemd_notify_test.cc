/*
 * Checks the messages a service sends to systemd and the variables systemd hands it. A
 * NotifySocket plays the manager: it is bound first, a SystemdNotifier then sends to the same
 * path, and the datagrams are read back one by one. The environment test sets the variables anew
 * for every case, since TakeSystemdEnvironment removes them from the process.
 */
#include "exporter/systemd_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "support/notify_socket.h"

namespace exporter {
namespace {

using std::chrono::milliseconds;

// The process id keeps test processes that run at the same time off each other's socket.
std::string TempSocketPath() {
  return (std::filesystem::temp_directory_path() /
          ("korrin-notify-" + std::to_string(::getpid()) + ".sock"))
      .string();
}

TEST(SystemdNotifier, SendsEachMessageAsOneDatagram) {
  // A leading @ names a socket in Linux's abstract namespace, which has no file, so the loop
  // covers both kinds of address.
  for (const std::string& path :
       {TempSocketPath(), "@korrin-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(path);
    testing_support::NotifySocket manager(path);
    ASSERT_TRUE(manager.ok());
    const SystemdNotifier notifier(path);
    EXPECT_TRUE(notifier.Enabled());
    notifier.Ready("2 tests running; configuration loaded at 2026-12-17T10:00:00Z");
    EXPECT_EQ(manager.Receive(milliseconds(5000)),
              "READY=1\nSTATUS=2 tests running; configuration loaded at 2026-12-17T10:00:00Z");
    // The notifier takes its own timestamp, so the exact value cannot be known; it must fall
    // between two readings of the same clock.
    const long long before = MonotonicMicroseconds();
    notifier.Reloading();
    const long long after = MonotonicMicroseconds();
    const std::optional<std::string> reloading = manager.Receive(milliseconds(5000));
    ASSERT_TRUE(reloading.has_value());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*reloading, m, std::regex("RELOADING=1\nMONOTONIC_USEC=(\\d+)")))
        << *reloading;
    EXPECT_GE(std::stoll(m[1]), before);
    EXPECT_LE(std::stoll(m[1]), after);
    notifier.Watchdog();
    EXPECT_EQ(manager.Receive(milliseconds(5000)), "WATCHDOG=1");
    notifier.Stopping();
    EXPECT_EQ(manager.Receive(milliseconds(5000)), "STOPPING=1");
  }
}

// Without a socket, or with one nobody listens on, nothing is sent and nothing fails.
TEST(SystemdNotifier, NothingIsSentWithoutAManager) {
  EXPECT_FALSE(SystemdNotifier("").Enabled());
  EXPECT_FALSE(SystemdNotifier("").Send("READY=1"));
  EXPECT_FALSE(SystemdNotifier("relative/notify").Send("READY=1"));
  // The suffix gives a path that no test here binds: the address is well formed, but sending to it
  // fails.
  EXPECT_FALSE(SystemdNotifier(TempSocketPath() + ".absent").Send("READY=1"));
}

// The variables are taken out of the environment, so that the commands the checks start do not
// see them; the watchdog applies only to the process it names.
TEST(TakeSystemdEnvironment, ReadsAndClearsTheVariables) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    long long want_usec;
  };
  // The timeout counts when WATCHDOG_PID is this process or is unset, and 30000000 comes back
  // unchanged as microseconds, 30 seconds. A foreign pid, the unit in 30s, zero and an absent
  // value yield 0.
  const Case cases[] = {
      {"for this process", "30000000", self, 30000000},
      {"for no process in particular", "5000000", std::nullopt, 5000000},
      {"for another process", "30000000", "1", 0},
      {"not a number", "30s", self, 0},
      {"zero", "0", self, 0},
      {"absent", std::nullopt, self, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec->c_str(), 1);
    if (c.pid) ::setenv("WATCHDOG_PID", c.pid->c_str(), 1);
    const SystemdEnvironment env = TakeSystemdEnvironment();
    EXPECT_EQ(env.notify_socket, "/run/systemd/notify");
    EXPECT_EQ(env.watchdog.count(), c.want_usec);
    EXPECT_TRUE(env.listen_fds.empty());
    for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
      EXPECT_EQ(std::getenv(v), nullptr) << v;
    }
  }
  // Sockets meant for another process are not taken.
  ::setenv("LISTEN_PID", "1", 1);
  ::setenv("LISTEN_FDS", "1", 1);
  EXPECT_TRUE(TakeSystemdEnvironment().listen_fds.empty());
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  // The earlier calls already removed NOTIFY_SOCKET, so a further one finds no socket.
  EXPECT_EQ(TakeSystemdEnvironment().notify_socket, "");
}

}  // namespace
}  // namespace exporter
