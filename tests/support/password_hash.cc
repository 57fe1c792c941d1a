/*
 * Hashes a password with libcrypt under a freshly generated salt, so repeated calls give different
 * hashes; the result is empty when no salt can be made.
 */
#include "support/password_hash.h"

#include <crypt.h>

#include <memory>

namespace testing_support {

std::string BcryptHash(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, data.get());
  return hash == nullptr ? "" : hash;
}

}  // namespace testing_support
