// tls_cert_expiry: tls_cert_expiry_days is the number of whole days the certificate `host`
// presents has left (negative once expired by a day or more); tls_cert_expiry_error is 1 when
// the connection, handshake or close failed, else 0. Any certificate is measured, trusted or
// not. Creates its gauges itself and logs through the default logger.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "metrics/check_doc.h"
#include "metrics/metrics.h"
#include "platform/seam.h"

namespace metrics {

struct paramsTLSCertExpiry {
  std::string Host{};
  int64_t Timeout{};
};

class TlsCertExpiry final : public Metric {
 public:
  TlsCertExpiry(Test test, paramsTLSCertExpiry params);
  void Init(const std::string& subsystem, const std::string& name_space) override;
  void Run(TickerTime tick) override;
  std::map<std::string, helpers::GaugeVec*> Values() const override;

 private:
  helpers::GaugeVec* tls_cert_expiry_error_ = nullptr;
  helpers::GaugeVec* tls_cert_expiry_days_ = nullptr;
  TestIdentity test_;
  paramsTLSCertExpiry params_;
};
std::unique_ptr<Metric> NewTlsCertExpiry(const Test& test);
// The reference entry beside the decoding table.
const CheckDoc& TlsCertExpiryDoc();

// Runs with the socket just before the check closes its TLS connection while alive (tests use
// it to have the peer reset the connection first).
using BeforeTlsClose = std::function<void(int fd)>;
platform::Seam<BeforeTlsClose>& BeforeTlsCloseSeam();
class ScopedBeforeTlsCloseForTest : public platform::Seam<BeforeTlsClose>::Scoped {
 public:
  explicit ScopedBeforeTlsCloseForTest(BeforeTlsClose hook)
      : Scoped(BeforeTlsCloseSeam(), std::move(hook)) {}
};

}  // namespace metrics
