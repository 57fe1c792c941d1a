#include "platform/log/syslog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/prom/registry.h"
#include "platform/text/format.h"
#include "support/temp_dir.h"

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
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~DatagramListener() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  // A daemon killed outright: nobody reads, but its socket file stays behind.
  void CloseLeavingTheFile() {
    ::close(fd_);
    fd_ = -1;
  }
  std::string TryReceive() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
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

TEST(SyslogFrame, LayoutWithSpacePaddedDay) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2023-11-05 07:08:09 UTC
  EXPECT_EQ(
      SyslogClient::Frame(6, 1699168089, "/usr/bin/korrin-exporter", 42, "level=info msg=x\n"),
      "<6>Nov  5 07:08:09 /usr/bin/korrin-exporter[42]: level=info msg=x\n");
  EXPECT_EQ(SyslogClient::Frame(3, 1700000000, "t", 1, "no newline"),
            "<3>Nov 14 22:13:20 t[1]: no newline\n");
  unsetenv("TZ");
  tzset();
}

TEST(SyslogClient, SendsFramesToTheFirstSocketThatAnswers) {
  const testing_support::TempDir tmp;
  const std::string& dir = tmp.path();
  DatagramListener listener(dir + "/second");
  auto client = SyslogClient::Open({dir + "/missing", dir + "/second"}, "tagname");
  ASSERT_TRUE(client.ok()) << client.error();
  const auto sent = (*client)->Write(2, "level=fatal msg=bye\n");
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_FALSE(sent->dropped);
  const std::string frame = listener.Receive();
  EXPECT_TRUE(std::regex_match(
      frame,
      std::regex(
          R"(<2>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d tagname\[\d+\]: level=fatal msg=bye\n)")))
      << frame;
}

TEST(SyslogClient, ReconnectsOnceWhenTheDaemonComesBack) {
  const testing_support::TempDir tmp;
  const std::string& dir = tmp.path();
  std::unique_ptr<SyslogClient> client;
  {
    DatagramListener first(dir + "/log");
    auto opened = SyslogClient::Open({dir + "/log"}, "t");
    ASSERT_TRUE(opened.ok()) << opened.error();
    client = std::move(opened).value();
  }
  // The daemon restarted: the old socket is gone and a new one listens at the same path.
  DatagramListener second(dir + "/log");
  const auto sent = client->Write(6, "after restart\n");
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_FALSE(sent->dropped);
  EXPECT_NE(second.Receive().find("after restart"), std::string::npos);
}

// Write tells a frame the reader did not take (reported as the write that would have had to
// wait) from one it took, and fails once no socket takes frames at all.
TEST(SyslogClient, WriteSaysWhatBecameOfTheFrame) {
  const testing_support::TempDir tmp;
  const std::string path = tmp.path() + "/log";
  auto listener = std::make_unique<DatagramListener>(path);
  auto client = SyslogClient::Open({path}, "t");
  ASSERT_TRUE(client.ok()) << client.error();
  // Nobody reads: the socket's queue fills, and the next frame is dropped.
  platform::Result<SyslogClient::Delivery> sent = (*client)->Write(6, "entry\n");
  for (int i = 0; i < 1000 && sent.ok() && !sent->dropped; ++i) {
    sent = (*client)->Write(6, "entry\n");
  }
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(sent->dropped);
  EXPECT_EQ(sent->dropped_text, "write unixgram " + path + ": " + ErrnoText(EAGAIN));
  EXPECT_FALSE(listener->TryReceive().empty());
  const platform::Result<SyslogClient::Delivery> taken = (*client)->Write(6, "read again\n");
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_FALSE(taken->dropped);
  EXPECT_EQ(taken->dropped_text, "");

  listener.reset();
  const platform::Result<SyslogClient::Delivery> gone = (*client)->Write(6, "while gone\n");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Unix syslog delivery error");
}

TEST(SyslogClient, OpenFailsWhenNoSocketAnswers) {
  const auto client = SyslogClient::Open({"/nonexistent/korrin/log"}, "t");
  EXPECT_FALSE(client.ok());
  EXPECT_EQ(client.error(), "Unix syslog delivery error");
}

// A logger whose only output is a syslog client on `path`.
struct SyslogLogger {
  explicit SyslogLogger(const std::string& path) {
    auto client = SyslogClient::Open({path}, "t");
    EXPECT_TRUE(client.ok()) << client.error();
    logger.SetOutput(Logger::Output::kDiscard);
    logger.SetTimestamps(false);
    if (client) logger.AddHook(NewSyslogHook(std::move(client).value()));
  }
  Logger logger;
};

// A daemon that stops reading must not hold the logger (and so every check that logs): entries
// past a short wait are dropped and counted, and once it reads again entries go through.
TEST(SyslogClient, ReaderThatStopsReadingHasEntriesDropped) {
  const testing_support::TempDir tmp;
  const std::string& dir = tmp.path();
  DatagramListener listener(dir + "/log");
  SyslogLogger log(dir + "/log");
  const uint64_t dropped_before = LogEntriesDropped();
  const int kEntries = 300;              // far more than a datagram socket queues
  ::testing::internal::CaptureStderr();  // one "Failed to fire hook" per dropped entry
  auto flood = std::async(std::launch::async, [&log] {
    for (int i = 0; i < kEntries; ++i) log.logger.Info("entry", {{"i", i}});
  });
  ASSERT_EQ(flood.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string failures = ::testing::internal::GetCapturedStderr();
  int received = 0;
  while (!listener.TryReceive().empty()) ++received;
  EXPECT_GT(received, 0);
  EXPECT_EQ(LogEntriesDropped() - dropped_before, static_cast<uint64_t>(kEntries - received));
  // Each dropped entry is reported as the write that would have had to wait.
  const std::string drop =
      "Failed to fire hook: write unixgram " + dir + "/log: " + ErrnoText(EAGAIN) + "\n";
  int reported = 0;
  for (size_t at = failures.find(drop); at != std::string::npos; at = failures.find(drop, at + 1)) {
    ++reported;
  }
  EXPECT_EQ(reported, kEntries - received) << failures.substr(0, 500);

  log.logger.Info("after the reader caught up");
  EXPECT_NE(listener.Receive().find("after the reader caught up"), std::string::npos);
  EXPECT_EQ(LogEntriesDropped() - dropped_before, static_cast<uint64_t>(kEntries - received));
}

// The counter family the run action registers shows drops from before and after registration.
TEST(SyslogClient, DroppedEntriesAreCountedInASelfMetric) {
  const testing_support::TempDir tmp;
  const std::string& dir = tmp.path();
  DatagramListener listener(dir + "/log");
  SyslogLogger log(dir + "/log");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) log.logger.Info("before registration");
  const uint64_t before = LogEntriesDropped();
  ASSERT_GT(before, 0U);
  RegisterLogEntriesDropped("hosts", "korrin_exporter");
  for (int i = 0; i < 10; ++i) log.logger.Info("after registration");
  ::testing::internal::GetCapturedStderr();
  const std::string body = Registry::Default().Expose();
  const std::string want =
      "# TYPE korrin_exporter_log_entries_dropped_total counter\n"
      "korrin_exporter_log_entries_dropped_total{subsystem=\"hosts\"} " +
      std::to_string(before + 10) + "\n";
  EXPECT_NE(body.find(want), std::string::npos) << body;
}

// A stream daemon that accepts and never reads: frames are dropped whole, never cut in two.
TEST(SyslogClient, StalledStreamReaderGetsWholeFramesOnly) {
  const testing_support::TempDir tmp;
  const std::string& dir = tmp.path();
  const std::string path = dir + "/log";
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 64), 0);
  SyslogLogger log(path);
  const uint64_t dropped_before = LogEntriesDropped();
  const std::string big(10000, 'x');
  ::testing::internal::CaptureStderr();
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) log.logger.Info(big);
  });
  ASSERT_EQ(flood.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ::testing::internal::GetCapturedStderr();
  EXPECT_GT(LogEntriesDropped(), dropped_before);
  // Every connection carries whole frames: each ends in a line feed.
  const int conn = ::accept(server, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, n);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  ::close(conn);
  ::close(server);
}

// Entries the socket never takes are counted once each, however they are lost, and the client
// keeps trying: once the daemon is back (or the entries fit again) they arrive. Every lost entry
// is also reported on standard error ("Failed to fire hook: ...").
TEST(SyslogClient, EveryEntryThatDoesNotArriveIsCountedOnce) {
  enum class Loss { kSocketRemoved, kReaderKilled, kFrameTooLarge };
  struct Case {
    std::string what;
    Loss loss;
    std::string failure;  // the text each lost entry is reported with; "": the failed write's
  };
  const std::vector<Case> cases = {
      {"socket removed", Loss::kSocketRemoved, "Unix syslog delivery error"},
      {"reader killed, its socket file left", Loss::kReaderKilled, "Unix syslog delivery error"},
      // Larger than any datagram the socket takes: a reconnect cannot help, the next fits.
      {"frame too large", Loss::kFrameTooLarge, ""},
  };
  constexpr int kLost = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_support::TempDir tmp;
    const std::string path = tmp.path() + "/log";
    auto listener = std::make_unique<DatagramListener>(path);
    SyslogLogger log(path);
    log.logger.Info("first");
    EXPECT_NE(listener->Receive().find("first"), std::string::npos);

    std::string entry = "while gone";
    if (c.loss == Loss::kSocketRemoved) listener.reset();
    if (c.loss == Loss::kReaderKilled) listener->CloseLeavingTheFile();
    if (c.loss == Loss::kFrameTooLarge) entry = std::string(size_t{4} << 20, 'x');
    const uint64_t dropped_before = LogEntriesDropped();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < kLost; ++i) log.logger.Info(entry, {{"i", i}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(LogEntriesDropped() - dropped_before, static_cast<uint64_t>(kLost));
    const std::string report =
        "Failed to fire hook: " +
        (c.failure.empty() ? "write unixgram " + path + ": " + ErrnoText(EMSGSIZE) : c.failure) +
        "\n";
    int reported = 0;
    for (size_t at = err.find(report); at != std::string::npos; at = err.find(report, at + 1)) {
      ++reported;
    }
    EXPECT_EQ(reported, kLost) << err.substr(0, 500);

    // The daemon restarted: a fresh socket at the same path.
    if (c.loss != Loss::kFrameTooLarge) {
      listener.reset();
      listener = std::make_unique<DatagramListener>(path);
    }
    log.logger.Info("back");
    EXPECT_NE(listener->Receive().find("back"), std::string::npos);
    EXPECT_EQ(LogEntriesDropped() - dropped_before, static_cast<uint64_t>(kLost));
  }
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
