// SHA-256 through nettle: small, loaded with the binary, where OpenSSL's first use would cost
// 1.7 MB of resident memory.
#pragma once

#include <array>
#include <string_view>

namespace helpers {

using Sha256Digest = std::array<unsigned char, 32>;

// The digest of data. The hash state is wiped afterwards, since data may be a secret.
Sha256Digest Sha256(std::string_view data);

}  // namespace helpers
