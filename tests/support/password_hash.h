// Password hashes for the basic-authentication users of a web configuration.
#pragma once

#include <string>

namespace testing_support {

// A bcrypt hash of password, at the lowest cost unless told.
std::string BcryptHash(const std::string& password, int cost = 4);

}  // namespace testing_support
