/*
 * Sends log lines to a local syslog socket and gives up quickly when the reader stalls. Open
 * builds a client and connects it; Write formats a frame, sends it and, on a socket error,
 * connects again and resends once. The descriptor, its kind, its path and the behind flag describe
 * one connection and are set together in Connect. Write holds the mutex around them, since Connect
 * and Send take no lock themselves.
 */
#include "platform/log/syslog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/text/format.h"

namespace helpers {

const std::vector<std::string> kSyslogPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};

namespace {

// On success the caller owns the returned descriptor; on failure nothing is left open.
platform::Result<int> Dial(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path exactly as long as sun_path is refused
  // too.
  if (path.size() >= sizeof addr.sun_path) {
    return platform::Error{"dial " + path + ": path too long"};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Error{std::string("socket: ") + ErrnoText(errno)};
  // A stream listener that no longer accepts would hold connect for good: bounded like a send.
  const timeval wait{0, SyslogClient::kSendWaitMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is built before close, which may overwrite errno.
    platform::Error error{std::string("dial ") + (type == SOCK_DGRAM ? "unixgram " : "unix ") +
                          path + ": " + ErrnoText(errno)};
    ::close(fd);
    return error;
  }
  return fd;
}

}  // namespace

SyslogClient::SyslogClient(std::vector<std::string> paths, std::string tag)
    : paths_(std::move(paths)), tag_(std::move(tag)) {}

SyslogClient::~SyslogClient() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<std::unique_ptr<SyslogClient>> SyslogClient::Open(
    const std::vector<std::string>& paths, std::string tag) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<SyslogClient> client(new SyslogClient(paths, std::move(tag)));
  if (platform::Result<void> connected = client->Connect(); !connected) {
    return platform::Error{connected.error()};
  }
  return client;
}

platform::Result<void> SyslogClient::Connect() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared at once, so that if no path connects, Send reports "not connected" and the next
    // Write dials again.
    fd_ = -1;
  }
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : paths_) {
      const platform::Result<int> fd = Dial(path, type);
      if (fd) {
        fd_ = *fd;
        stream_ = type == SOCK_STREAM;
        // A new connection gets the full wait again, even if the old reader was behind.
        behind_ = false;
        path_ = path;
        return {};
      }
    }
  }
  // Every failure reads the same, whichever socket failed and how.
  return platform::Error{"Unix syslog delivery error"};
}

std::string SyslogClient::Frame(int severity, std::time_t now, const std::string& tag, int pid,
                                const std::string& msg) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // %e pads the day with a space, as in "Jan  5 09:07:03".
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string frame;
  frame.reserve(msg.size() + tag.size() + 40);
  // The mask keeps the severity within 0 to 7: 14 is written as <6>.
  frame.append("<").append(std::to_string(severity & 7)).append(">").append(stamp).append(" ");
  frame.append(tag).append("[").append(std::to_string(pid)).append("]: ").append(msg);
  if (frame.empty() || frame.back() != '\n') frame.push_back('\n');
  return frame;
}

std::string SyslogClient::WriteErrorText(int err) const {
  return std::string("write ") + (stream_ ? "unix " : "unixgram ") + path_ + ": " + ErrnoText(err);
}

// The caller holds mu_. With behind_ set the time limit is already over, yet one send is still
// tried, so a reader that has caught up gets the frame and clears the flag.
platform::Result<SyslogClient::Delivery> SyslogClient::Send(const std::string& frame) {
  if (fd_ < 0) return platform::Error{"not connected"};
  // Never blocks in send: a full socket is waited on with poll, for kSendWaitMs at most, and not
  // at all while the reader is known to be behind.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(behind_ ? 0 : kSendWaitMs);
  size_t off = 0;
  while (off < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n =
        ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::Error{WriteErrorText(errno)};
    // Rounded up, so a remainder below a millisecond does not become a zero poll time-out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{fd_, POLLOUT, 0};
    // A poll that fails or finds the socket ready leads back to send, which succeeds or yields the
    // errno to act on.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      behind_ = true;
      // Half a frame on a stream would run into the next one: start a fresh connection.
      if (stream_ && off > 0) {
        ::close(fd_);
        fd_ = -1;
      }
      // Reported as the write that would have had to wait.
      return Delivery{true, WriteErrorText(EAGAIN)};
    }
  }
  behind_ = false;
  return Delivery{};
}

platform::Result<SyslogClient::Delivery> SyslogClient::Write(int severity, const std::string& msg) {
  const std::string frame = Frame(severity, std::time(nullptr), tag_, ::getpid(), msg);
  std::lock_guard<std::mutex> lock(mu_);
  platform::Result<Delivery> sent = Send(frame);
  if (!sent) {
    if (platform::Result<void> connected = Connect(); !connected) {
      return platform::Error{connected.error()};
    }
    // The whole frame goes out again from its first byte, because a new connection knows nothing
    // of a part already sent.
    sent = Send(frame);
  }
  return sent;
}

}  // namespace helpers
