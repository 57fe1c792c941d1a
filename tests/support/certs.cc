/*
 * Makes certificate files by running the openssl command in a shell script, and bcrypt hashes
 * through the crypt library.
 */
#include "support/certs.h"

#include <crypt.h>

#include <memory>

#include "platform/process/command_runner.h"

namespace testing_support {

bool MakeTestCertificates(const std::string& dir) {
  // With set -e the first failing command ends the script, so a zero exit status means every step
  // worked. dir stands between single quotes and so must not contain one.
  const std::string script =
      "set -e\ncd '" + dir +
      "'\n"
      "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
      "openssl req -x509 $ec -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca\n"
      "openssl req $ec -keyout server.key -out server.csr -subj /CN=localhost\n"
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > san.ext\n"
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
      "-out server.crt -days 2 -extfile san.ext\n"
      "openssl req $ec -keyout client.key -out client.csr -subj /CN=prometheus\n"
      "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
      "-out client.crt -days 2\n"
      "openssl req -x509 $ec -keyout rogue.key -out rogue.crt -days 2 -subj /CN=rogue\n";
  helpers::ProcessRunner runner;
  return runner.Run({"/bin/sh", "-c", script}).exit_status == 0;
}

std::string BcryptHash(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes the library draw the salt's bytes from the system. A cost it
  // rejects gives an empty string.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  // The structure is large, so it lives on the heap; make_unique also zeroes it, as crypt_r needs
  // before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, data.get());
  return hash == nullptr ? "" : hash;
}

}  // namespace testing_support
