// What a service manager that starts the exporter tells it and is told: the notification socket
// (readiness, reload, stop, status and watchdog messages, one datagram each, in the form
// sd_notify(3) documents), the watchdog period, and sockets passed already listening (socket
// activation, sd_listen_fds(3)). Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace exporter {

struct SystemdEnvironment {
  std::string notify_socket;              // a path, or "@name" for an abstract socket
  std::chrono::microseconds watchdog{0};  // WATCHDOG_USEC for this process; 0: none
  std::vector<int> listen_fds;            // LISTEN_FDS for this process, from descriptor 3
};

// Reads the variables and removes them from the environment, so that the commands the checks
// start neither notify nor take the sockets for theirs; the passed sockets are made
// close-on-exec for the same reason. Called before any thread starts.
SystemdEnvironment TakeSystemdEnvironment();

// Sends notifications; each is one datagram sent without waiting, and a manager that is not
// there (or a full socket) costs nothing but the message.
class SystemdNotifier {
 public:
  explicit SystemdNotifier(std::string socket) : socket_(std::move(socket)) {}

  bool Enabled() const { return !socket_.empty(); }
  // Sends "STATE=value" lines as they are given; false when nothing was sent.
  bool Send(const std::string& state) const;

  void Ready(const std::string& status) const;
  // Before a configuration is re-read, with the monotonic time the manager expects beside it.
  void Reloading() const;
  void Stopping() const;
  void Watchdog() const;

 private:
  std::string socket_;
};

// CLOCK_MONOTONIC in microseconds, as MONOTONIC_USEC carries it.
long long MonotonicMicroseconds();

}  // namespace exporter
