// The texts of failed TLS handshakes, worded as Go's crypto/tls words them ("remote error: tls:
// handshake failure").
#pragma once

#include <string>

namespace metrics {

// "tls: <description>" of a TLS alert number, "tls: alert(N)" for one without a name.
std::string AlertText(int alert);

// The first error OpenSSL queued for a failed handshake: an alert from the peer ("remote error:
// tls: ..."), or OpenSSL's own reason ("tls: ...").
std::string SslErrorText();

}  // namespace metrics
