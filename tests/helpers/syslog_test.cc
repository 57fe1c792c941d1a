/*
 * Drives SyslogClient against real datagram sockets bound in a temporary directory, and checks the
 * frame text and the level mapping without a socket. A listener has to be bound before the client
 * opens or writes, since a path nobody listens on refuses the client. The frame test pins the
 * process time zone because its expected timestamps are in UTC.
 */
#include "helpers/syslog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "helpers/log.h"

namespace helpers {
namespace {

// A datagram listener on a temporary unix socket, as a syslog daemon would hold one.
class DatagramListener {
 public:
  explicit DatagramListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Bounds the wait to five seconds: a frame that never arrives makes Receive return an empty
    // string instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~DatagramListener() {
    ::close(fd_);
    // Closing a unix socket leaves its file behind, and a later bind to the same path would fail
    // with address in use, so the reconnect test depends on this removal.
    std::filesystem::remove(path_);
  }
  std::string Receive() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string TempDir() {
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  char tmpl[] = "/tmp/korrin-syslog-XXXXXX";
  return ::mkdtemp(tmpl);
}

TEST(SyslogFrame, LayoutWithSpacePaddedDay) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2023-11-05 07:08:09 UTC
  EXPECT_EQ(
      SyslogClient::Frame(6, 1699168089, "/usr/bin/korrin-exporter", 42, "level=info msg=x\n"),
      "<6>Nov  5 07:08:09 /usr/bin/korrin-exporter[42]: level=info msg=x\n");
  // Text without a trailing newline gets one; the case above shows that an existing one is not
  // doubled.
  EXPECT_EQ(SyslogClient::Frame(3, 1700000000, "t", 1, "no newline"),
            "<3>Nov 14 22:13:20 t[1]: no newline\n");
  unsetenv("TZ");
  tzset();
}

TEST(SyslogClient, SendsFramesToTheFirstSocketThatAnswers) {
  const std::string dir = TempDir();
  DatagramListener listener(dir + "/second");
  std::string error;
  auto client = SyslogClient::Open({dir + "/missing", dir + "/second"}, "tagname", &error);
  ASSERT_NE(client, nullptr) << error;
  EXPECT_EQ(client->Write(2, "level=fatal msg=bye\n"), "");
  const std::string frame = listener.Receive();
  EXPECT_TRUE(std::regex_match(
      frame,
      std::regex(
          R"(<2>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d tagname\[\d+\]: level=fatal msg=bye\n)")))
      << frame;
  std::filesystem::remove_all(dir);
}

TEST(SyslogClient, ReconnectsOnceWhenTheDaemonComesBack) {
  const std::string dir = TempDir();
  std::string error;
  std::unique_ptr<SyslogClient> client;
  {
    // Ends with the inner block, leaving the client connected to a socket that no longer exists
    // when the second listener binds.
    DatagramListener first(dir + "/log");
    client = SyslogClient::Open({dir + "/log"}, "t", &error);
    ASSERT_NE(client, nullptr) << error;
  }
  // The daemon restarted: the old socket is gone and a new one listens at the same path.
  DatagramListener second(dir + "/log");
  EXPECT_EQ(client->Write(6, "after restart\n"), "");
  EXPECT_NE(second.Receive().find("after restart"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(SyslogClient, OpenFailsWhenNoSocketAnswers) {
  std::string error;
  EXPECT_EQ(SyslogClient::Open({"/nonexistent/korrin/log"}, "t", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(SyslogSeverity, LevelsMapToSeverities) {
  EXPECT_EQ(SyslogSeverity(Level::kFatal), 2);
  EXPECT_EQ(SyslogSeverity(Level::kError), 3);
  EXPECT_EQ(SyslogSeverity(Level::kWarning), 4);
  EXPECT_EQ(SyslogSeverity(Level::kInfo), 6);
  EXPECT_EQ(SyslogSeverity(Level::kDebug), 7);
}

}  // namespace
}  // namespace helpers
