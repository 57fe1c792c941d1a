// What the TLS check reads from a server certificate, in the text forms its log entries use.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/gotime/time.h"

namespace metrics {

struct CertificateFacts {
  std::string subject;  // "CN=example.org,O=Example"
  Time not_before;      // shown in UTC
  Time not_after;
};

CertificateFacts FactsOf(const X509* cert);

// The distinguished name the way Go's pkix.Name prints it: the standard attributes regrouped in
// the order C, ST, L, STREET, POSTALCODE, O, OU, CN, SERIALNUMBER, others ahead of them as
// OID=#hex of their DER, and the whole sequence written last to first.
std::string NameText(const X509_NAME* name);

// The time from now until not_after in hours as a real number, divided by 24 and truncated
// toward zero; the span saturates at about 292 years either way.
int64_t DaysLeft(const Time& not_after, std::chrono::system_clock::time_point now);

}  // namespace metrics
