// Test certificates made with the openssl command: a CA, a server certificate for localhost,
// 127.0.0.1 and ::1 signed by it, a client certificate signed by it, and a self-signed client
// certificate no CA vouches for.
#pragma once

#include <string>

namespace testing_support {

// Writes ca.crt, server.crt/.key, client.crt/.key and rogue.crt/.key into dir. Returns false
// when openssl failed.
bool MakeTestCertificates(const std::string& dir);

// A bcrypt hash of password, at the lowest cost unless told.
std::string BcryptHash(const std::string& password, int cost = 4);

}  // namespace testing_support
