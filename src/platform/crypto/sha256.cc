/*
 * Hashes the data in one update of a nettle context kept on the stack, and checks at compile time
 * that the digest array has nettle's size.
 */
#include "platform/crypto/sha256.h"

#include <nettle/sha2.h>

#include <cstring>
#include <tuple>

namespace helpers {

Sha256Digest Sha256(std::string_view data) {
  static_assert(std::tuple_size_v<Sha256Digest> == SHA256_DIGEST_SIZE);
  sha256_ctx ctx{};
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  Sha256Digest digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  explicit_bzero(&ctx, sizeof ctx);
  return digest;
}

}  // namespace helpers
