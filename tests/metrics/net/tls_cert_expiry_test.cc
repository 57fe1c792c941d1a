// tls_cert_expiry against loopback TLS servers whose certificates are made here: the days left,
// the error gauge, and the log entries for each way a connection can go.
#include "metrics/net/tls_cert_expiry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "helpers/gauge_holder.h"
#include "metrics/factories.h"
#include "platform/gotime/time.h"
#include "platform/log/log.h"
#include "platform/net/certificate.h"
#include "platform/net/tls_dial.h"
#include "support/fakes.h"
#include "support/loopback_peers.h"

namespace {

using helpers::Level;
using std::chrono::hours;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::ClosedLoopbackPort;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::LoopbackPeer;
using testing_support::MakeTest;
using testing_support::StartedCheck;
using testing_support::TestCertificate;

// The server's own certificate: CN=localhost, O=Korrin Test; self-signed without an issuer.
TestCertificate ServerCertificate(std::chrono::seconds not_after = hours(24),
                                  const TestCertificate* issuer = nullptr) {
  return testing_support::MakeCertificate({.organization = "Korrin Test", .not_after = not_after},
                                          issuer);
}

// The host sits in single quotes so that YAML reads it as text: a bare "[::1]:443" would open a
// list, and a bare empty host would be null. A timeout of 0 sets no time limit, which leaves the
// handshake to the built-in bound.
std::string TlsParams(const std::string& host, int timeout = 0) {
  return "{host: '" + host + "', timeout: " + std::to_string(timeout) + "}";
}

// Goes through time_t, so fractions of a second are gone, as they are in a certificate's own
// times. The text has the same form as the log's "not-after" field and can be compared with it
// directly.
std::string UtcText(std::chrono::system_clock::time_point t) {
  return metrics::Time::Unix(std::chrono::system_clock::to_time_t(t)).String();
}

// One certificate to serve and the gauge value it must give. A negative not_after makes a
// certificate that has already expired.
struct DaysCase {
  std::string name{};
  std::chrono::seconds not_after{};  // from now
  int days{};
  bool intermediate{};  // signed by an intermediate that expires within the hour
};

TEST(TlsCertExpiry, PublishesTheWholeDaysTheServersOwnCertificateHasLeft) {
  // Days are hours divided by 24 and cut towards zero: 245 hours give 10, 23 give 0, -12 give 0,
  // and -36 give -1, where rounding down would give -2. The spare hours keep the moments between
  // making the certificate and checking it from changing the result.
  const std::vector<DaysCase> cases = {
      {"ten-days-five-hours", hours(10 * 24 + 5), 10, false},
      {"twenty-three-hours", hours(23), 0, false},
      {"expired-twelve-hours-ago", -hours(12), 0, false},
      {"expired-thirty-six-hours-ago", -hours(36), -1, false},
      {"intermediate-expires-sooner", hours(10 * 24 + 5), 10, true},
  };
  for (const DaysCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestCertificate> chain;
    // Read before the keys and certificates are made. The server certificate counts its lifetime
    // from a slightly later moment, last of three in the intermediate case, so its expiry is
    // compared below with a second's tolerance on either side.
    const auto made = std::chrono::system_clock::now();
    if (c.intermediate) {
      const TestCertificate ca = testing_support::MakeCertificate(
          {.common_name = "Korrin Root", .ca = true, .not_after = hours(24 * 365)});
      // With 30 minutes left, this one would give 0 days. The expected 10 therefore shows that the
      // check reads the server's own certificate and not the earliest expiry in the chain.
      const TestCertificate intermediate = testing_support::MakeCertificate(
          {.common_name = "Korrin Intermediate", .ca = true, .not_after = std::chrono::minutes(30)},
          &ca);
      // The server's own certificate goes first and its issuer after it, the order TLS uses. The
      // root is not sent.
      chain = {ServerCertificate(c.not_after, &intermediate), intermediate};
    } else {
      chain = {ServerCertificate(c.not_after)};  // self-signed
    }
    LoopbackPeer peer(LoopbackPeer::Mode::kTls, chain);
    ASSERT_TRUE(peer.ok());
    LogCapture logs;
    // The case name is also the metric name, so each case has its own label set and cannot see a
    // value left by another.
    auto check = StartedCheck(MakeTest(c.name, "tls_cert_expiry", TlsParams(peer.Address())));
    check->Run({});
    const std::vector<std::string> labels{c.name, "tls_cert_expiry", peer.Address()};
    EXPECT_EQ(GaugeValue(*check, "tls_cert_expiry_days", labels), c.days);
    // Expired and self-signed certificates still count as a successful check. Expiry shows only in
    // the days, so an alert on the error gauge alone would not notice it.
    EXPECT_EQ(GaugeValue(*check, "tls_cert_expiry_error", labels), 0);
    EXPECT_THAT(logs.Messages(Level::kError), IsEmpty());
    const auto results = logs.Find("Test results");
    // The pointer-like accesses below need a value. ASSERT leaves the whole test, so later cases
    // do not run after a failure here.
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(results->level, Level::kDebug);
    EXPECT_EQ(results->fields.at("name"), c.name);
    EXPECT_EQ(results->fields.at("subject"), "CN=localhost,O=Korrin Test");
    EXPECT_EQ(results->fields.at("days"), std::to_string(c.days));
    // The certificate was made within this second or the next; OpenSSL reads time(), the
    // coarse clock, which can trail system_clock by a tick across a second's turn.
    const std::string not_after = results->fields.at("not-after");
    EXPECT_TRUE(not_after == UtcText(made + c.not_after - std::chrono::seconds(1)) ||
                not_after == UtcText(made + c.not_after) ||
                not_after == UtcText(made + c.not_after + std::chrono::seconds(1)))
        << not_after;
    // Only the shape is checked, because the start of validity is chosen by MakeCertificate and
    // not by this test.
    EXPECT_TRUE(std::regex_match(results->fields.at("not-before"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC)")));
    // Name, subject, days, not-after and not-before, and nothing else. A field added to this log
    // entry has to be added here too.
    EXPECT_EQ(results->fields.size(), 5u);
  }
}

// Server name indication carries DNS names only; the TLS extension does not allow literal IP
// addresses. An address must therefore send no name, while "localhost:port" sends "localhost"
// without the port.
TEST(TlsCertExpiry, OffersTheHostNameButNeverAnAddress) {
  LoopbackPeer v4(LoopbackPeer::Mode::kTls, {ServerCertificate()});
  ASSERT_TRUE(v4.ok());
  struct Case {
    std::string host{};
    std::string sni{};
  };
  std::vector<Case> cases = {
      {v4.Address(), ""},
      {"localhost:" + std::to_string(v4.port()), "localhost"},
  };
  // A machine without IPv6 loopback cannot start this peer, so the case is added only when it is
  // up, and the test still passes without it.
  LoopbackPeer v6(LoopbackPeer::Mode::kTls, {ServerCertificate()}, "::1");
  if (v6.ok()) cases.push_back({v6.Address(), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    LogCapture logs;
    auto check = StartedCheck(MakeTest("sni", "tls_cert_expiry", TlsParams(c.host, 5)));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "tls_cert_expiry_error", {"sni", "tls_cert_expiry", c.host}), 0);
    // An IPv6 address is written in brackets before its port, so a leading "[" picks the peer that
    // was dialled. The two other cases share v4, which is why the name is read before the next run
    // replaces it.
    LoopbackPeer& peer = c.host.rfind("[", 0) == 0 ? v6 : v4;
    EXPECT_EQ(peer.LastServerName(), c.sni);
  }
}

// The error field holds only the part after the fixed "Error connecting to host" prefix.
struct FailCase {
  std::string name{};
  std::string host{};
  std::string error{};
};

TEST(TlsCertExpiry, AFailedDialOrHandshakeSetsTheErrorGaugeOnly) {
  LoopbackPeer text(LoopbackPeer::Mode::kText);
  LoopbackPeer closing(LoopbackPeer::Mode::kClose);
  LoopbackPeer partial(LoopbackPeer::Mode::kPartialRecord);
  ASSERT_TRUE(text.ok() && closing.ok() && partial.ok());
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  // The first three cases fail before a connection exists, the last three after it. A peer that
  // closes before sending anything gives "EOF", and one that closes inside a record gives
  // "unexpected EOF", so the two can be told apart in the log.
  const std::vector<FailCase> cases = {
      {"refused", closed, "dial tcp " + closed + ": connect: connection refused"},
      {"missing-port", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"empty", "", "dial tcp: missing address"},
      {"not-tls", text.Address(), "tls: first record does not look like a TLS handshake"},
      {"closed-at-once", closing.Address(), "EOF"},
      {"closed-mid-record", partial.Address(), "unexpected EOF"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto check = StartedCheck(MakeTest(c.name, "tls_cert_expiry", TlsParams(c.host, 5)));
    check->Run({});
    const std::vector<std::string> labels{c.name, "tls_cert_expiry", c.host};
    EXPECT_EQ(GaugeValue(*check, "tls_cert_expiry_error", labels), 1);
    // No value at all, not 0: a published 0 would look like a certificate on its last day.
    EXPECT_EQ(GaugeValue(*check, "tls_cert_expiry_days", labels), std::nullopt);
    const auto entries = logs.Entries();
    ASSERT_FALSE(entries.empty());
    // The failure must be the last entry; entries from starting the check may come before it.
    EXPECT_EQ(entries.back().message, "Error connecting to host to check certificates: " + c.error);
    EXPECT_EQ(entries.back().fields,
              (std::map<std::string, std::string>{
                  {"name", c.name}, {"type", "tls_cert_expiry"}, {"host", c.host}}));
  }
}

TEST(TlsCertExpiry, AFailureKeepsTheLastDaysValue) {
  // 721 hours are 30 days and one spare hour. The peer is held by pointer so that the test can
  // destroy it between two runs of the same check.
  auto peer = std::make_unique<LoopbackPeer>(
      LoopbackPeer::Mode::kTls,
      std::vector<TestCertificate>{ServerCertificate(hours(24 * 30 + 1))});
  ASSERT_TRUE(peer->ok());
  // Taken while the peer exists, since the labels still need it after the reset.
  const std::string host = peer->Address();
  LogCapture logs;
  auto check = StartedCheck(MakeTest("keeps", "tls_cert_expiry", TlsParams(host, 5)));
  check->Run({});
  peer.reset();  // nothing listens there any more
  check->Run({});
  const std::vector<std::string> labels{"keeps", "tls_cert_expiry", host};
  // The second run changes only the error gauge, so a reader of the days must look at both gauges
  // to know whether the number is fresh.
  EXPECT_EQ(GaugeValue(*check, "tls_cert_expiry_days", labels), 30);
  EXPECT_EQ(GaugeValue(*check, "tls_cert_expiry_error", labels), 1);
}

// A peer that accepts and never answers: the time-out covers the handshake, and without one
// our own bound ends it.
TEST(TlsCertExpiry, APeerThatNeverAnswersIsGivenUp) {
  // Must come before the override below, which would hide the default.
  EXPECT_EQ(metrics::HandshakeBound(), std::chrono::seconds(30));
  LoopbackPeer silent(LoopbackPeer::Mode::kSilent);
  ASSERT_TRUE(silent.ok());
  struct Case {
    int timeout{};
    std::regex error{};
  };
  // With a timeout given, that deadline ends the run even though the bound below is set; with 0
  // the bound does, and the error is then a read time-out on the socket. The local port is matched
  // by digits because the system picks it.
  const std::vector<Case> cases = {
      {3, std::regex("context deadline exceeded")},
      {0, std::regex(R"(read tcp 127\.0\.0\.1:\d+->)" + silent.Address() + ": i/o timeout")},
  };
  // Cuts the wait in the second case from 30 seconds to 300 milliseconds, and stays in force for
  // the whole loop.
  metrics::ScopedHandshakeBoundForTest bound(std::chrono::milliseconds(300));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    LogCapture logs;
    auto check = StartedCheck(MakeTest("silent-" + std::to_string(c.timeout), "tls_cert_expiry",
                                       TlsParams(silent.Address(), c.timeout)));
    check->Run({});
    const auto errors = logs.Messages(Level::kError);
    ASSERT_EQ(errors.size(), 1u);
    const std::string prefix = "Error connecting to host to check certificates: ";
    // Checked first because the next line cuts off exactly this many characters.
    ASSERT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
    EXPECT_TRUE(std::regex_match(errors[0].substr(prefix.size()), c.error)) << errors[0];
  }
}

// The peer resets the connection once the handshake is done: the days are still published,
// and the failed close_notify makes the error gauge 1.
TEST(TlsCertExpiry, AFailedCloseIsAnErrorAfterTheDaysWereSet) {
  LoopbackPeer peer(LoopbackPeer::Mode::kResetAfterHandshake,
                    {ServerCertificate(hours(24 * 3 + 1))});
  ASSERT_TRUE(peer.ok());
  // Holds the check back between handshake and close until the reset has been sent and has reached
  // this socket. Without the wait the close_notify could still be written into a healthy
  // connection and no error would follow. poll reports an error or hang-up even though only POLLIN
  // is asked for. The hook refers to peer, so it is declared after it and goes away first.
  metrics::ScopedBeforeTlsCloseForTest wait_for_reset([&peer](int fd) {
    peer.WaitForReset(std::chrono::seconds(5));
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
  });
  LogCapture logs;
  auto check = StartedCheck(MakeTest("reset", "tls_cert_expiry", TlsParams(peer.Address(), 5)));
  check->Run({});
  const std::vector<std::string> labels{"reset", "tls_cert_expiry", peer.Address()};
  EXPECT_EQ(GaugeValue(*check, "tls_cert_expiry_days", labels), 3);
  EXPECT_EQ(GaugeValue(*check, "tls_cert_expiry_error", labels), 1);
  const auto entries = logs.Entries();
  ASSERT_FALSE(entries.empty());
  // Which of the two texts appears depends on whether the write itself meets the reset or comes
  // after the socket has already reported it.
  EXPECT_TRUE(std::regex_match(
      entries.back().message,
      std::regex("Error closing TLS connection after checking certificates: tls: failed to "
                 "send closeNotify alert \\(but connection was closed anyway\\): write tcp "
                 "127\\.0\\.0\\.1:\\d+->" +
                 peer.Address() + ": write: (connection reset by peer|broken pipe)")))
      << entries.back().message;
  // Unlike a failed dial, this entry carries no name, type or host fields; the address is found
  // only in the message.
  EXPECT_TRUE(entries.back().fields.empty());
}

TEST(TlsCertExpiry, CreatesBothGaugesOnceWithTheirEntries) {
  // Gauge holders are shared by the whole process, so earlier tests may already have created these
  // two. Without the reset the "Initialising backend" lines would be missing.
  helpers::ResetGaugeHoldersForTest();
  LogCapture logs;
  auto first = StartedCheck(MakeTest("tls-a", "tls_cert_expiry", TlsParams("")), "edge");
  auto second = StartedCheck(MakeTest("tls-b", "tls_cert_expiry", TlsParams("")), "edge");
  std::vector<std::string> lines;
  for (const auto& e : logs.Entries()) lines.push_back(e.line);
  // The order is part of the expectation: for each gauge the backend line and then the metric
  // line, days before error. The second check finds both backends there and logs only its metric
  // lines. Only the days line carries the name.
  EXPECT_THAT(
      lines,
      ElementsAre(
          "level=info msg=\"Initialising backend\" metric=tls_cert_expiry_days subsystem=edge "
          "type=tls_cert_expiry\n",
          "level=info msg=\"Initialising metric\" metric=tls_cert_expiry_days name=tls-a "
          "subsystem=edge type=tls_cert_expiry\n",
          "level=info msg=\"Initialising backend\" metric=tls_cert_expiry_error subsystem=edge "
          "type=tls_cert_expiry\n",
          "level=info msg=\"Initialising metric\" metric=tls_cert_expiry_error subsystem=edge "
          "type=tls_cert_expiry\n",
          "level=info msg=\"Initialising metric\" metric=tls_cert_expiry_days name=tls-b "
          "subsystem=edge type=tls_cert_expiry\n",
          "level=info msg=\"Initialising metric\" metric=tls_cert_expiry_error subsystem=edge "
          "type=tls_cert_expiry\n"));
  // The empty host fails with "missing address", which sets the error series to 1 without touching
  // the network.
  first->Run({});
  const std::string exposition = helpers::Registry::Default().Expose();
  EXPECT_NE(exposition.find(
                "# HELP korrin_exporter_tls_cert_expiry_error Errors getting the days "
                "until a TLS cert expires\n# TYPE korrin_exporter_tls_cert_expiry_error "
                "gauge\nkorrin_exporter_tls_cert_expiry_error{host=\"\",metric_name=\"tls-a\","
                "metric_type=\"tls_cert_expiry\",subsystem=\"edge\"} 1\n"),
            std::string::npos)
      << exposition;
  // Registered, but absent until a run sets a series.
  EXPECT_EQ(exposition.find("tls_cert_expiry_days"), std::string::npos);
  ASSERT_NE(helpers::Registry::Default().Find("korrin_exporter_tls_cert_expiry_days"), nullptr);
  // A made-up series, one value for each of the three labels, so that the help text of the days
  // gauge shows up in the exposition.
  helpers::Registry::Default()
      .Find("korrin_exporter_tls_cert_expiry_days")
      ->Set({"x", "y", "z"}, 1);
  EXPECT_NE(
      helpers::Registry::Default().Expose().find(
          "# HELP korrin_exporter_tls_cert_expiry_days The days left until a TLS cert expires\n"),
      std::string::npos);
  const auto values = second->Values();
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(values.at("tls_cert_expiry_days")->Name(), "korrin_exporter_tls_cert_expiry_days");
  // The subsystem is not among these labels although the exposition shows it, so label lists
  // passed to GaugeValue hold three values in this order.
  EXPECT_EQ(values.at("tls_cert_expiry_error")->Labels(),
            (std::vector<std::string>{"metric_name", "metric_type", "host"}));
  // A list where a map is expected. The error is logged while the check is being built, before any
  // Init or Run.
  metrics::Test bad = MakeTest("tls-bad", "tls_cert_expiry", "[1, 2]");
  LogCapture decode_logs;
  metrics::TypedMetric(bad);
  EXPECT_THAT(
      decode_logs.Messages(Level::kError),
      ElementsAre("Error decoding paramsTLSCertExpiry: '' expected a map, got '[]interface {}'"));
  // Drops the made-up series and both gauges so that later tests start without them.
  helpers::ResetGaugeHoldersForTest();
}

}  // namespace
