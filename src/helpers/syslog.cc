/*
 * Delivers messages to the local syslog daemon over a Unix socket that stays open between writes.
 * Open gives back a client only once a connection stands, and Write frames each message, sends it,
 * and on failure reconnects and tries once more. Write holds mu_ around Connect and Send, which
 * share the descriptor, its type and its path; Open calls Connect without it because no other
 * thread can have the client yet.
 */
#include "helpers/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "helpers/format.h"

namespace helpers {

const std::vector<std::string> kSyslogPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};

namespace {

int Dial(const std::string& path, int type, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the closing NUL, so with Linux's 108 bytes the longest usable path has
  // 107 characters.
  if (path.size() >= sizeof addr.sun_path) {
    *error = "dial " + path + ": path too long";
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + ErrnoText(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = std::string("dial ") + (type == SOCK_DGRAM ? "unixgram " : "unix ") + path + ": " +
             ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SyslogClient::SyslogClient(std::vector<std::string> paths, std::string tag)
    : paths_(std::move(paths)), tag_(std::move(tag)) {}

SyslogClient::~SyslogClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<SyslogClient> SyslogClient::Open(const std::vector<std::string>& paths,
                                                 std::string tag, std::string* error) {
  std::unique_ptr<SyslogClient> client(new SyslogClient(paths, std::move(tag)));
  std::string err = client->Connect();
  if (!err.empty()) {
    if (error != nullptr) *error = err;
    return nullptr;
  }
  return client;
}

std::string SyslogClient::Connect() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string last_error = "Unix syslog delivery error";
  // Every path is tried as a datagram socket before any is tried as a stream.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : paths_) {
      const int fd = Dial(path, type, &last_error);
      if (fd >= 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        path_ = path;
        return "";
      }
    }
  }
  return "Unix syslog delivery error";
}

std::string SyslogClient::Frame(int severity, std::time_t now, const std::string& tag, int pid,
                                const std::string& msg) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // %e pads a one-digit day with a space, as in "Jan  5 09:03:07".
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string frame;
  frame.reserve(msg.size() + tag.size() + 40);
  // Only the low three bits of severity are kept, so 14 is written as 6.
  frame.append("<").append(std::to_string(severity & 7)).append(">").append(stamp).append(" ");
  frame.append(tag).append("[").append(std::to_string(pid)).append("]: ").append(msg);
  if (frame.empty() || frame.back() != '\n') frame.push_back('\n');
  return frame;
}

std::string SyslogClient::Send(const std::string& frame) {
  if (fd_ < 0) return "not connected";
  size_t off = 0;
  while (off < frame.size()) {
    // Without MSG_NOSIGNAL, writing to a stream whose peer has closed would raise SIGPIPE and by
    // default end the process.
    const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("write ") + (stream_ ? "unix " : "unixgram ") + path_ + ": " +
             ErrnoText(errno);
    }
    off += static_cast<size_t>(n);
  }
  return "";
}

std::string SyslogClient::Write(int severity, const std::string& msg) {
  const std::string frame = Frame(severity, std::time(nullptr), tag_, ::getpid(), msg);
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0 && Send(frame).empty()) return "";
  std::string err = Connect();
  if (!err.empty()) return err;
  // The whole frame goes out again on the new connection, even if part of it was sent before the
  // failure.
  return Send(frame);
}

}  // namespace helpers
