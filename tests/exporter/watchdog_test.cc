#include "exporter/watchdog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "exporter/http_server.h"
#include "exporter/scheduler.h"
#include "support/notify_socket.h"

namespace exporter {
namespace {

using std::chrono::milliseconds;

// Sends GET / and waits for the answer (or the server's close).
void GetStatusPage(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }
  ::close(fd);
}

// The watchdog is fed while the scheduler and both HTTP loops move; an answer stuck on one loop
// stops the pings, and they resume once it is answered.
TEST(Watchdog, AStuckHttpLoopStopsThePings) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("korrin-watchdog-" + std::to_string(::getpid()) + ".sock"))
                               .string();
  testing_support::NotifySocket manager(path);
  ASSERT_TRUE(manager.ok());

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  ServerHooks hooks;
  hooks.status_page = [&] {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::string("<html></html>");
  };
  MetricsServer server;
  const platform::Result<void> started = server.Start("127.0.0.1:0", {}, hooks);
  ASSERT_TRUE(started.ok()) << started.error();
  Scheduler scheduler;
  const SystemdNotifier notifier(path);
  const std::chrono::seconds period(2);
  Watchdog watchdog(&notifier, period, [&](Watchdog::Clock::time_point since) {
    return scheduler.LastProgress() >= since && server.ProgressedSince(since);
  });
  EXPECT_EQ(manager.Receive(milliseconds(10000)), "WATCHDOG=1");

  std::thread client(GetStatusPage, server.Port());
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  // Pings sent before the stall showed are taken; then none comes while the loop is stuck
  // (healthy, one would come every second).
  for (int i = 0; i < 5 && manager.Receive(period * 2); ++i) {
  }
  EXPECT_EQ(manager.Receive(period * 2), std::nullopt);

  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  client.join();
  EXPECT_EQ(manager.Receive(milliseconds(10000)), "WATCHDOG=1");
  watchdog.Stop();
  server.Stop();
}

// A stopped watchdog sends nothing more.
TEST(Watchdog, SendsNothingOnceStopped) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("korrin-watchdog-stop-" + std::to_string(::getpid()) + ".sock"))
                               .string();
  testing_support::NotifySocket manager(path);
  ASSERT_TRUE(manager.ok());
  const SystemdNotifier notifier(path);
  Watchdog watchdog(&notifier, milliseconds(200), [](Watchdog::Clock::time_point) { return true; });
  EXPECT_EQ(manager.Receive(milliseconds(5000)), "WATCHDOG=1");
  watchdog.Stop();
  while (manager.Receive(milliseconds(0))) {
  }
  EXPECT_EQ(manager.Receive(milliseconds(500)), std::nullopt);
}

}  // namespace
}  // namespace exporter
