// Follows the record layer of what a TLS server sends, without decrypting it: enough to tell a
// peer that is not speaking TLS, and whether an end of stream came between records ("EOF") or
// inside one ("unexpected EOF").
#pragma once

#include <array>
#include <cstddef>

#include "platform/result.h"

namespace metrics {

class RecordScanner {
 public:
  // Takes the next n bytes received. Fails when the first record cannot start a TLS handshake
  // ("tls: first record does not look like a TLS handshake").
  platform::Result<void> Feed(const unsigned char* p, size_t n);
  bool AtBoundary() const { return have_ == 0 && body_left_ == 0; }

 private:
  // Checks the first record's header once it is complete.
  platform::Result<void> CheckFirstHeader() const;

  std::array<unsigned char, 5> header_{};
  size_t have_ = 0;
  size_t body_left_ = 0;
  bool first_ = true;
};

}  // namespace metrics
