// tcp_access against real loopback peers: what operators see on the gauge and in the log for
// each way an address can be written or fail.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/gauge_holder.h"
#include "metrics/factories.h"
#include "platform/gotime/time.h"
#include "platform/log/log.h"
#include "platform/net/resolve.h"
#include "platform/net/tcp_dial.h"
#include "platform/net/tls_dial.h"
#include "support/fakes.h"
#include "support/loopback_peers.h"

namespace {

using helpers::Level;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::ClosedLoopbackPort;
using testing_support::FullBacklogListener;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::LoopbackPeer;
using testing_support::MakeTest;
using testing_support::StartedCheck;

// Messages one logger received, registration entries included.
class LoggerTap final : public helpers::LogHook {
 public:
  explicit LoggerTap(helpers::Logger& logger) : logger_(logger) {}
  // Builds the tap and registers it as a hook in one step. The caller keeps the returned pointer,
  // since Off needs that same pointer to name the hook to remove.
  static std::shared_ptr<LoggerTap> On(helpers::Logger& logger) {
    auto tap = std::make_shared<LoggerTap>(logger);
    logger.AddHook(tap);
    return tap;
  }
  // The tap holds only a reference to its logger, so the logger must outlive it. Here both loggers
  // are process-wide objects, so a tap left on would go on recording other tests' entries.
  void Off(const std::shared_ptr<LoggerTap>& self) { logger_.RemoveHook(self); }
  // Keeps the bare message and ignores level, fields and formatted text, so a test can compare
  // wording alone. The empty result reports success to the logger.
  platform::Result<void> Fire(const helpers::Entry& entry,
                              const std::string& /*formatted*/) override {
    messages.push_back(entry.message);
    return {};
  }
  std::vector<std::string> messages;

 private:
  helpers::Logger& logger_;
};

// Writes the parameters as a flow mapping. The single quotes keep hosts such as '' or '[::1]'
// strings, while the timeout stays a bare integer: ("::1:80", 2) gives {host: '::1:80', timeout:
// 2}. A host containing a single quote would break the mapping.
std::string TcpParams(const std::string& host, int timeout = 0) {
  return "{host: '" + host + "', timeout: " + std::to_string(timeout) + "}";
}

// Tells whether something on this machine listens on the IPv4 loopback port. Any failure counts as
// closed, including a failed socket call, because connect on descriptor -1 fails too.
bool PortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// One address and its expected outcome. The host is used verbatim both in the parameters and as
// the expected gauge label; the error omits the prefix that the check puts before it in the log.
struct Case {
  std::string name{};
  std::string host{};
  std::optional<std::string> error{};  // the dial error; nullopt: connected
};

TEST(TcpAccess, PublishesWhetherTheAddressAcceptsConnections) {
  LoopbackPeer v4(LoopbackPeer::Mode::kSilent);
  ASSERT_TRUE(v4.ok());
  // Not asserted, unlike the IPv4 peer: a machine without IPv6 loopback must still run the other
  // cases, so the IPv6 one is added only if this listener came up.
  LoopbackPeer v6(LoopbackPeer::Mode::kSilent, {}, "::1");
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  // Failures after an address is known read "dial tcp <address>: connect: ...". Those found while
  // parsing the host or port read "dial tcp: ...", with no address before the colon.
  std::vector<Case> cases = {
      {"ipv4", v4.Address(), std::nullopt},
      // Whichever family localhost lists first, the IPv4 listener answers in the end.
      {"name", "localhost:" + std::to_string(v4.port()), std::nullopt},
      {"no-host-is-local", ":" + std::to_string(v4.port()), std::nullopt},
      {"closed", closed, "dial tcp " + closed + ": connect: connection refused"},
      {"missing-port", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"empty", "", "dial tcp: missing address"},
      {"v6-missing-port", "[::1]", "dial tcp: address [::1]: missing port in address"},
      {"too-many-colons", "::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"port-range", "127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"unknown-service", "127.0.0.1:korrin-no-such-service",
       "dial tcp: address tcp/korrin-no-such-service: unknown port"},
      {"mapped-v4", "[::ffff:127.0.0.1]:" + std::to_string(v4.port()), std::nullopt},
  };
  if (v6.ok()) cases.push_back({"ipv6", v6.Address(), std::nullopt});
  // A service name stands for its port, whatever its case.
  cases.push_back({"service-name", "127.0.0.1:HTTP",
                   PortOpen(80) ? std::nullopt
                                : std::optional<std::string>(
                                      "dial tcp 127.0.0.1:80: connect: connection refused")});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so an entry from an earlier address cannot satisfy or spoil the
    // expectations of the next.
    LogCapture logs;
    auto check = StartedCheck(MakeTest("tcp-" + c.name, "tcp_access", TcpParams(c.host, 2)));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "tcp_access", {"tcp-" + c.name, "tcp_access", c.host}),
              c.error ? 0 : 1);
    const auto failure = logs.Find("Error while checking TCP connection: " + c.error.value_or(""));
    if (c.error) {
      // Has to be an ASSERT because the lines below dereference the optional. A failure here ends
      // the whole test, so the remaining cases do not run.
      ASSERT_TRUE(failure.has_value()) << testing::PrintToString(logs.Messages(Level::kError));
      EXPECT_EQ(failure->level, Level::kError);
      // Compares the whole map, so an extra field fails as surely as a missing one.
      EXPECT_EQ(failure->fields,
                (std::map<std::string, std::string>{
                    {"name", "tcp-" + c.name}, {"type", "tcp_access"}, {"host", c.host}}));
    } else {
      EXPECT_THAT(logs.Messages(Level::kError), IsEmpty());
    }
  }
}

TEST(TcpAccess, EntriesReadAsOperatorsKnowThem) {
  const int port = ClosedLoopbackPort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  LogCapture logs;
  auto check = StartedCheck(MakeTest("tcp-lines", "tcp_access", TcpParams(host)));
  // A fixed tick makes the expected field reproducible; it is formatted below through the same
  // metrics::Time conversion.
  check->Run(std::chrono::system_clock::from_time_t(1700000000));
  const auto running = logs.Find("Running test");
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->level, Level::kDebug);
  EXPECT_EQ(
      running->fields.at("tick"),
      metrics::Time::FromSystemClock(std::chrono::system_clock::from_time_t(1700000000)).String());
  EXPECT_EQ(running->fields.size(), 4u);
  const auto entries = logs.Entries();
  // The failure must be the last entry of the run. Fields follow the message in alphabetical
  // order, and the host value is quoted while the plain words are not.
  EXPECT_EQ(entries.back().line,
            "level=error msg=\"Error while checking TCP connection: dial tcp " + host +
                ": connect: connection refused\" host=\"" + host +
                "\" name=tcp-lines type=tcp_access\n");
}

// A peer whose backlog is full never answers the SYN: the time-out ends the attempt.
TEST(TcpAccess, TimeoutEndsAConnectThatGetsNoAnswer) {
  FullBacklogListener listener;
  if (!listener.ok()) GTEST_SKIP() << "the kernel accepted every connection attempt";
  LogCapture logs;
  auto check =
      StartedCheck(MakeTest("tcp-timeout", "tcp_access", TcpParams(listener.Address(), 1)));
  check->Run({});
  EXPECT_EQ(GaugeValue(*check, "tcp_access", {"tcp-timeout", "tcp_access", listener.Address()}), 0);
  // Exactly one error is allowed, and its text lacks the "connect:" part that a refused connection
  // carries.
  EXPECT_THAT(logs.Messages(Level::kError),
              ElementsAre("Error while checking TCP connection: dial tcp " + listener.Address() +
                          ": i/o timeout"));
}

// Global because the lookup hook is a plain function pointer and cannot capture state; atomic so
// that the lookup may run on another thread than the test.
std::atomic<bool> g_release_lookup{false};

// A resolver that does not answer until released (at most about ten seconds), then finds the
// loopback address.
int SilentLookup(const char* /*node*/, const char* service, const addrinfo* hints,
                 addrinfo** result) {
  // 1000 polls of 10 ms give the ten-second ceiling, so a lookup that is never released still
  // ends.
  for (int i = 0; i < 1000 && !g_release_lookup.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ignores the requested name but passes on service and hints, so the port of the original
  // address survives. The list comes from getaddrinfo itself and can be freed in the usual way.
  return ::getaddrinfo("127.0.0.1", service, hints, result);
}

// A check's `timeout` bounds the whole dial, name resolution included.
TEST(DialTimeout, CoversNameResolution) {
  // The test leaves the flag set at its end, so a repeated run in the same process would otherwise
  // start with a resolver that answers at once.
  g_release_lookup = false;
  const metrics::ScopedHostLookupForTest lookup(&SilentLookup);
  // Names under .invalid are reserved never to resolve, so only the hook can supply an address.
  // The closed port makes the final dial fail in a predictable way once the lookup is released.
  const std::string host = "slow-dns.invalid:" + std::to_string(ClosedLoopbackPort());
  const std::string lookup_timeout = "dial tcp: lookup slow-dns.invalid: i/o timeout";
  struct Check {
    std::string type;
    std::string params;
    std::string error;
  };
  const std::vector<Check> checks = {
      {"tcp_access", TcpParams(host, 1), "Error while checking TCP connection: " + lookup_timeout},
      {"tls_cert_expiry", TcpParams(host, 1),
       "Error connecting to host to check certificates: " + lookup_timeout},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.type);
    LogCapture logs;
    auto check = StartedCheck(MakeTest("slow-dns-" + c.type, c.type, c.params));
    check->Run({});
    EXPECT_THAT(logs.Messages(Level::kError), ElementsAre(c.error));
  }
  EXPECT_EQ(metrics::DialTcp(host, std::chrono::milliseconds(200)).error(), lookup_timeout);
  EXPECT_EQ(metrics::DialTlsInsecure(host, std::chrono::milliseconds(200)).error(), lookup_timeout);
  // Must come after every time-out expectation and before the unbounded dial, which would
  // otherwise wait for the ten-second ceiling. The expected text reuses the port:
  // "slow-dns.invalid:4321" yields ":4321".
  g_release_lookup = true;
  // Without a time-out the dial waits for the resolver, as before.
  EXPECT_EQ(metrics::DialTcp(host, std::nullopt).error(),
            "dial tcp 127.0.0.1" + host.substr(host.find(':')) + ": connect: connection refused");
}

// Gauge creation logs through the default logger, never Logobj, and names the test only in
// "Initialising metric"; a second test shares the vector and writes its own series.
TEST(TcpAccess, CreatesItsGaugeOnceAndLogsOffTheConfiguredLogger) {
  // Earlier tests in this process may already have created the gauge, and then "Initialising
  // backend" would not be logged again.
  helpers::ResetGaugeHoldersForTest();
  LoopbackPeer peer(LoopbackPeer::Mode::kSilent);
  ASSERT_TRUE(peer.ok());
  LogCapture logs;
  // Both taps go on before the first check starts, because starting a check is what logs the
  // gauge's creation.
  auto configured = LoggerTap::On(helpers::Logobj());
  auto fallback = LoggerTap::On(helpers::DefaultLogger());
  auto first = StartedCheck(MakeTest("tcp-a", "tcp_access", TcpParams(peer.Address())), "edge");
  auto second = StartedCheck(MakeTest("tcp-b", "tcp_access", TcpParams(peer.Address())), "edge");
  first->Run({});
  second->Run({});
  // Both types are swapped on purpose: a bare 7 is an integer where a string is wanted, and a
  // quoted '3' is a string where an integer is wanted.
  metrics::Test bad = MakeTest("tcp-bad", "tcp_access", "{host: 7, timeout: '3'}");
  StartedCheck(bad, "edge")->Run({});
  // The taps come off before the first assertion that can return early, so a failure cannot leave
  // them attached to the shared loggers.
  configured->Off(configured);
  fallback->Off(fallback);

  EXPECT_THAT(configured->messages, IsEmpty());
  ASSERT_GE(fallback->messages.size(), 5u);
  const auto entries = logs.Entries();
  // Guards the indexing below, which relies on creation entries coming first and in order: the
  // gauge, then tcp-a, then tcp-b.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0].line,
            "level=info msg=\"Initialising backend\" metric=tcp_access subsystem=edge "
            "type=tcp_access\n");
  EXPECT_EQ(entries[1].line,
            "level=info msg=\"Initialising metric\" metric=tcp_access name=tcp-a subsystem=edge "
            "type=tcp_access\n");
  EXPECT_EQ(entries[2].line,
            "level=info msg=\"Initialising metric\" metric=tcp_access name=tcp-b subsystem=edge "
            "type=tcp_access\n");
  EXPECT_EQ(logs.Count("Initialising backend"), 1u);
  // One message reports both bad parameters, so decoding does not stop at the first. Unlike a dial
  // failure, the entry carries no fields.
  const auto decode = logs.Find(
      "Error decoding paramsTCPAccess: 2 error(s) decoding:\n\n"
      "* 'host' expected type 'string', got unconvertible type 'int', value: '7'\n"
      "* 'timeout' expected type 'int64', got unconvertible type 'string', value: '3'");
  ASSERT_TRUE(decode.has_value()) << testing::PrintToString(logs.Messages(Level::kError));
  EXPECT_TRUE(decode->fields.empty());

  const std::string exposition = helpers::Registry::Default().Expose();
  EXPECT_NE(exposition.find("# HELP korrin_exporter_tcp_access The target host/port is "
                            "accessible via TCP\n# TYPE korrin_exporter_tcp_access gauge\n"),
            std::string::npos)
      << exposition;
  // Each name has its own series with value 1, although both tests dial the same peer and differ
  // only in metric_name.
  for (const std::string name : {"tcp-a", "tcp-b"}) {
    EXPECT_NE(exposition.find("korrin_exporter_tcp_access{host=\"" + peer.Address() +
                              "\",metric_name=\"" + name +
                              "\",metric_type=\"tcp_access\",subsystem=\"edge\"} 1\n"),
              std::string::npos)
        << exposition;
  }
  // The undecodable test ran with an empty host.
  EXPECT_NE(exposition.find("korrin_exporter_tcp_access{host=\"\",metric_name=\"tcp-bad\""),
            std::string::npos);
  helpers::ResetGaugeHoldersForTest();
}

TEST(TcpAccess, AnEmptyNamespaceGivesTheBareGaugeName) {
  helpers::ResetGaugeHoldersForTest();
  LogCapture logs;
  auto check = metrics::TypedMetric(MakeTest("tcp-bare", "tcp_access", TcpParams("")));
  // Init is called directly to pass an empty namespace as the second argument; it has to precede
  // Run.
  check->Init("edge", "");
  check->Run({});
  // The leading newline matters: without it, the tail of "korrin_exporter_tcp_access{" would match
  // as well. The value is 0 because an empty host cannot be dialled.
  EXPECT_NE(helpers::Registry::Default().Expose().find(
                "\ntcp_access{host=\"\",metric_name=\"tcp-bare\",metric_type=\"tcp_access\","
                "subsystem=\"edge\"} 0\n"),
            std::string::npos)
      << helpers::Registry::Default().Expose();
  EXPECT_EQ(check->Values().count("tcp_access"), 1u);
  // Drops the bare gauge so that later tests create theirs afresh.
  helpers::ResetGaugeHoldersForTest();
}

}  // namespace
