// A service manager's notification socket, for tests: a datagram socket bound at a path (or an
// abstract "@name") that collects what the exporter sends to NOTIFY_SOCKET, one message per
// datagram.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The next message, or nullopt when none arrives within the wait.
  std::optional<std::string> Receive(std::chrono::milliseconds wait);
  // Messages until one satisfies done (included) or none arrives within the wait.
  template <typename Done>
  std::vector<std::string> ReceiveUntil(Done done, std::chrono::milliseconds wait) {
    std::vector<std::string> got;
    while (std::optional<std::string> m = Receive(wait)) {
      got.push_back(*m);
      if (done(*m)) break;
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace testing_support
