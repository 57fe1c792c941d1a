/*
 * Dials the configured host on each run and turns the outcome into a gauge of 1 or 0. NewTCPAccess
 * decodes the test's params into a record the check owns, Init obtains the gauge, and Run dials,
 * sets the gauge and closes the connection if one opened. Run dereferences the gauge pointer that
 * Init stores, so Init has to come first.
 */
#include "metrics/net/tcp_access.h"

#include "metrics/params.h"
#include "platform/gotime/time.h"
#include "platform/log/log.h"
#include "platform/net/tcp_dial.h"

namespace metrics {

namespace {
helpers::GaugeHolder tcp_access = nullptr;
}  // namespace

TCPAccess::TCPAccess(Test test, paramsTCPAccess params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewTCPAccess(const Test& test) {
  paramsTCPAccess p;
  // The table holds raw pointers into p, so p is moved into the check only after decoding has
  // filled it. Decoding errors are logged, not returned: a timeout of the wrong type leaves 0
  // there and the check is still built.
  DecodeParamsOrLog(test.Params, "paramsTCPAccess", {{"host", &p.Host}, {"timeout", &p.Timeout}},
                    helpers::DefaultLogger());
  return std::make_unique<TCPAccess>(test, std::move(p));
}

void TCPAccess::Init(const std::string& subsystem, const std::string& name_space) {
  helpers::Logger& log = helpers::DefaultLogger();
  tcp_access_ = helpers::FillGaugeHolder(subsystem, name_space, "tcp_access", "tcp_access",
                                         tcp_access, {"metric_name", "metric_type", "host"},
                                         "The target host/port is accessible via TCP", log);
  log.Info("Initialising metric", {{"type", "tcp_access"},
                                   {"metric", "tcp_access"},
                                   {"subsystem", subsystem},
                                   {"name", test_.Name}});
}

// Opening the connection is the whole test; nothing is sent on it.
void TCPAccess::Run(TickerTime tick) {
  helpers::Logger& log = helpers::DefaultLogger();
  // Values go by position and must keep the order of the label names in Init: metric_name,
  // metric_type, host.
  const std::vector<std::string> labels{test_.Name, test_.Type, params_.Host};
  log.Debug("Running test", {{"name", test_.Name},
                             {"type", test_.Type},
                             {"host", params_.Host},
                             {"tick", Time::FromSystemClock(tick).String()}});
  platform::Result<TcpConn> conn = DialTcp(params_.Host, TimeoutFromSeconds(params_.Timeout));
  if (!conn) {
    tcp_access_->Set(labels, 0);
    log.Error("Error while checking TCP connection: " + conn.error(),
              {{"name", test_.Name}, {"type", test_.Type}, {"host", params_.Host}});
    return;
  }
  tcp_access_->Set(labels, 1);
  // The gauge is already 1 here: a failed close is logged but does not change the verdict, since
  // the connection did open.
  if (const platform::Result<void> closed = conn->Close(); !closed) {
    log.Error("Error closing TCP connection: " + closed.error());
  }
}

std::map<std::string, helpers::GaugeVec*> TCPAccess::Values() const {
  return {{"tcp_access", tcp_access_}};
}

const CheckDoc& TCPAccessDoc() {
  static const CheckDoc doc{
      .group = "network",
      .summary = "whether a TCP connection to an address opens",
      .params =
          {
              {"host",
               "address to dial: name:port, 1.2.3.4:port or [v6]:port; the port may be a service "
               "name",
               "the dial fails: 0"},
              {"timeout", "seconds the whole dial (name resolution and connect) may take",
               "no bound of its own"},
          },
      .gauges =
          {
              {"tcp_access", "1 when the connection opened, else 0"},
          },
      .reads = "opens a TCP connection; no command",
      .notes = "Its entries go to standard error only.",
  };
  return doc;
}

}  // namespace metrics
