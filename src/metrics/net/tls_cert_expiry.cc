/*
 * Measures how many days remain on the certificate a TLS server presents and reports that beside
 * an error gauge. Run takes a reference time, dials, reads the peer certificate, sets the days,
 * closes the connection and sets the error gauge last. The two gauges move separately, so only the
 * error gauge tells whether the latest run went through. Init must precede Run, which uses both
 * gauge pointers unchecked.
 */
#include "metrics/net/tls_cert_expiry.h"

#include <chrono>
#include <utility>
#include <vector>

#include "metrics/params.h"
#include "platform/gotime/time.h"
#include "platform/log/log.h"
#include "platform/net/certificate.h"
#include "platform/net/tls_dial.h"

namespace metrics {

namespace {
// One holder for each gauge, shared by every instance of the check; Init pairs each with its own
// gauge name.
helpers::GaugeHolder tls_cert_expiry_days = nullptr;
helpers::GaugeHolder tls_cert_expiry_error = nullptr;

}  // namespace

// The seam is a function-local static, built on first use, so every caller reaches the same
// object: the hook a scoped test object installs is the one Run reads.
platform::Seam<BeforeTlsClose>& BeforeTlsCloseSeam() {
  static platform::Seam<BeforeTlsClose> seam;
  return seam;
}

TlsCertExpiry::TlsCertExpiry(Test test, paramsTLSCertExpiry params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewTlsCertExpiry(const Test& test) {
  paramsTLSCertExpiry p;
  DecodeParamsOrLog(test.Params, "paramsTLSCertExpiry",
                    {{"host", &p.Host}, {"timeout", &p.Timeout}}, helpers::DefaultLogger());
  return std::make_unique<TlsCertExpiry>(test, std::move(p));
}

void TlsCertExpiry::Init(const std::string& subsystem, const std::string& name_space) {
  helpers::Logger& log = helpers::DefaultLogger();
  // Both gauges take the same label names, so Run can use one vector of values for both, in this
  // order.
  const std::vector<std::string> labels{"metric_name", "metric_type", "host"};
  tls_cert_expiry_days_ = helpers::FillGaugeHolder(subsystem, name_space, "tls_cert_expiry_days",
                                                   "tls_cert_expiry", tls_cert_expiry_days, labels,
                                                   "The days left until a TLS cert expires", log);
  log.Info("Initialising metric", {{"type", "tls_cert_expiry"},
                                   {"metric", "tls_cert_expiry_days"},
                                   {"subsystem", subsystem},
                                   {"name", test_.Name}});
  tls_cert_expiry_error_ = helpers::FillGaugeHolder(
      subsystem, name_space, "tls_cert_expiry_error", "tls_cert_expiry", tls_cert_expiry_error,
      labels, "Errors getting the days until a TLS cert expires", log);
  log.Info(
      "Initialising metric",
      {{"type", "tls_cert_expiry"}, {"metric", "tls_cert_expiry_error"}, {"subsystem", subsystem}});
}

void TlsCertExpiry::Run(TickerTime tick) {
  helpers::Logger& log = helpers::DefaultLogger();
  const std::vector<std::string> labels{test_.Name, test_.Type, params_.Host};
  log.Debug("Running test", {{"name", test_.Name},
                             {"type", test_.Type},
                             {"host", params_.Host},
                             {"tick", Time::FromSystemClock(tick).String()}});
  // The days left count from before the dial, however long the dial takes.
  const auto reference = std::chrono::system_clock::now();
  const platform::Result<std::unique_ptr<TlsConn>> dial =
      DialTlsInsecure(params_.Host, TimeoutFromSeconds(params_.Timeout));
  if (!dial) {
    // The days gauge is left untouched here and keeps what an earlier run set, for instance 30
    // days beside an error of 1.
    tls_cert_expiry_error_->Set(labels, 1);
    log.Error("Error connecting to host to check certificates: " + dial.error(),
              {{"name", test_.Name}, {"type", test_.Type}, {"host", params_.Host}});
    return;
  }
  // The first star unwraps the result, the second the unique_ptr inside it. dial keeps ownership,
  // so conn is valid only while dial is in scope.
  TlsConn& conn = **dial;
  // Only the server's own certificate counts, however soon an intermediate expires.
  const CertificateFacts cert = FactsOf(conn.PeerCertificate());
  const int64_t days = DaysLeft(cert.not_after, reference);
  log.Debug("Test results", {{"name", test_.Name},
                             {"subject", cert.subject},
                             {"not-before", cert.not_before.String()},
                             {"not-after", cert.not_after.String()},
                             {"days", days}});
  // Set before the close, so a close that fails still leaves a fresh number of days, with the
  // error gauge at 1.
  tls_cert_expiry_days_->Set(labels, static_cast<double>(days));
  // An empty std::function tests false, so without a hook nothing is called. The call has to come
  // before Close, while the descriptor still belongs to the connection.
  if (const BeforeTlsClose& hook = BeforeTlsCloseSeam().Ref()) hook(conn.fd());
  if (const platform::Result<void> closed = conn.Close(); !closed) {
    tls_cert_expiry_error_->Set(labels, 1);
    log.Error("Error closing TLS connection after checking certificates: " + closed.error());
    return;
  }
  // Reached only when dial and close both worked; it also clears a 1 left by an earlier run.
  tls_cert_expiry_error_->Set(labels, 0);
}

std::map<std::string, helpers::GaugeVec*> TlsCertExpiry::Values() const {
  return {{"tls_cert_expiry_days", tls_cert_expiry_days_},
          {"tls_cert_expiry_error", tls_cert_expiry_error_}};
}

const CheckDoc& TlsCertExpiryDoc() {
  static const CheckDoc doc{
      .group = "network",
      .summary = "days until the certificate a TLS server presents expires",
      .params =
          {
              {"host", "address to dial: name:port, 1.2.3.4:port or [v6]:port",
               "the dial fails: error 1"},
              {"timeout", "seconds the dial and the TLS handshake may take together",
               "no bound of its own; the handshake is still given up after 30 seconds"},
          },
      .gauges =
          {
              {"tls_cert_expiry_days",
               "whole days until the server's certificate expires (negative once expired)"},
              {"tls_cert_expiry_error",
               "0 when the connection, handshake and close worked, else 1"},
          },
      .reads = "opens a TLS connection; any certificate is accepted; no command",
      .notes = "Its entries go to standard error only.",
  };
  return doc;
}

}  // namespace metrics
