/*
 * Words TLS failures from OpenSSL's error queue. SslErrorText looks at the oldest queued error and
 * tells an alert sent by the peer from a local failure, using AlertText to name the alert. It must
 * be called on the thread that ran the failed operation, before the queue is cleared.
 */
#include "platform/net/tls_errors.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>

namespace metrics {

std::string AlertText(int alert) {
  static const std::map<int, std::string> kAlerts = {
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record MAC"},
      {21, "decryption failed"},
      {22, "record overflow"},
      {30, "decompression failure"},
      {40, "handshake failure"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "revoked certificate"},
      {45, "expired certificate"},
      {46, "unknown certificate"},
      {47, "illegal parameter"},
      {48, "unknown certificate authority"},
      {49, "access denied"},
      {50, "error decoding message"},
      {51, "error decrypting message"},
      {60, "export restriction"},
      {70, "protocol version not supported"},
      {71, "insufficient security level"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {90, "user canceled"},
      {100, "no renegotiation"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {111, "certificate unobtainable"},
      {112, "unrecognized name"},
      {113, "bad certificate status response"},
      {114, "bad certificate hash value"},
      {115, "unknown PSK identity"},
      {116, "certificate required"},
      {120, "no application protocol"},
  };
  const auto it = kAlerts.find(alert);
  // 40 gives "tls: handshake failure"; 41 has no entry and gives "tls: alert(41)".
  return it != kAlerts.end() ? "tls: " + it->second : "tls: alert(" + std::to_string(alert) + ")";
}

std::string SslErrorText() {
  // Peeking leaves the entry in the queue; clearing it is up to the caller.
  const unsigned long e = ERR_peek_error();  // NOLINT(google-runtime-int): OpenSSL's type
  if (e == 0) return "tls: handshake failed";
  const int reason = ERR_GET_REASON(e);
  // OpenSSL reports a received alert as its number plus this offset of 1000, so reason 1040 is
  // alert 40. The library is checked as well, because each one numbers its reasons separately.
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET) {
    return "remote error: " + AlertText(reason - SSL_AD_REASON_OFFSET);
  }
  // Null when OpenSSL has no text for the code.
  const char* text = ERR_reason_error_string(e);
  return std::string("tls: ") + (text != nullptr ? text : "handshake failed");
}

}  // namespace metrics
