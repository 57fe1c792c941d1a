/*
 * Reads HTTP Basic credentials: matches the scheme without regard to case, base64-decodes the rest
 * and splits it at a colon, writing the outputs only on success.
 */
#include "exporter/auth_worker.h"

#include <nettle/base64.h>
#include <strings.h>

#include <cstring>
#include <string_view>

namespace exporter {

bool BasicCredentials(const std::string* header, std::string* user, std::string* password) {
  constexpr std::string_view kPrefix = "basic ";
  if (header == nullptr || header->size() < kPrefix.size() ||
      ::strncasecmp(header->c_str(), kPrefix.data(), kPrefix.size()) != 0) {
    return false;
  }
  const std::string_view encoded = std::string_view(*header).substr(kPrefix.size());
  // An upper bound for the decoded length; the decoder puts the real one in size.
  std::string decoded(BASE64_DECODE_LENGTH(encoded.size()), '\0');
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  size_t size = decoded.size();
  const bool ok = base64_decode_update(&ctx, &size, reinterpret_cast<uint8_t*>(decoded.data()),
                                       encoded.size(), encoded.data()) == 1 &&
                  base64_decode_final(&ctx) == 1;
  decoded.resize(size);
  // The first colon ends the user, so "a:b:c" gives user "a" and password "b:c".
  const size_t colon = decoded.find(':');
  if (ok && colon != std::string::npos) {
    *user = decoded.substr(0, colon);
    *password = decoded.substr(colon + 1);
  }
  // Unlike memset, this wipe of a dying buffer is not optimised away.
  explicit_bzero(decoded.data(), decoded.size());
  return ok && colon != std::string::npos;
}

}  // namespace exporter
