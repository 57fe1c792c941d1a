/*
 * Alternates between gathering a five-byte record header and skipping the body it announces, with
 * the position kept in members so a record may be split across Feed calls at any byte.
 */
#include "platform/net/tls_record_scanner.h"

#include <algorithm>

namespace metrics {

platform::Result<void> RecordScanner::Feed(const unsigned char* p, size_t n) {
  while (n > 0) {
    if (body_left_ > 0) {
      const size_t k = std::min(n, body_left_);
      body_left_ -= k;
      p += k;
      n -= k;
      continue;
    }
    header_[have_++] = *p++;
    --n;
    if (have_ < header_.size()) continue;
    // Resets only the count: CheckFirstHeader still reads the bytes left in header_.
    have_ = 0;
    // Big-endian length: bytes 0x01, 0x02 give 258 body bytes to skip; zero puts the scanner at a
    // boundary at once.
    body_left_ = (size_t{header_[3]} << 8) | header_[4];
    if (first_) {
      first_ = false;
      if (platform::Result<void> checked = CheckFirstHeader(); !checked) return checked;
    }
  }
  return {};
}

platform::Result<void> RecordScanner::CheckFirstHeader() const {
  const unsigned type = header_[0];
  const unsigned version = (unsigned{header_[1]} << 8) | header_[2];
  if (type == 0x80) return platform::Error{"tls: unsupported SSLv2 handshake received"};
  // An alert or a handshake record, of a version below 0x1000.
  if ((type != 21 && type != 22) || version >= 0x1000) {
    return platform::Error{"tls: first record does not look like a TLS handshake"};
  }
  return {};
}

}  // namespace metrics
