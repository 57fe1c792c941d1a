// Shared scripting for the cloud check tests: host facts on the fake runner, AWS answers on the
// fake HTTP client.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "metrics/pillar_script.h"
#include "support/aws_fakes.h"
#include "support/fakes.h"

namespace testing_support {

inline constexpr char kEnvPrefixLine[] = "cat /home/korrin/env_prefix";

inline std::map<std::string, std::string> TestAwsKeys() {
  return {{"AWS_ACCESS_KEY_ID", kTestAccessKey},
          {"AWS_SECRET_ACCESS_KEY", kTestSecretKey},
          {"AWS_SESSION_TOKEN", kTestSessionToken}};
}

// A pillar attribute unset in the map reads as the empty text.
inline void ScriptPillars(FakeCommandRunner& runner,
                          const std::map<std::string, std::string>& values,
                          std::initializer_list<const char*> attrs) {
  for (const char* attr : attrs) {
    const auto it = values.find(attr);
    ScriptPillar(runner, attr, it == values.end() ? "" : it->second);
  }
}

inline void ScriptZone(FakeCommandRunner& runner, std::optional<std::string> zone) {
  runner.On({"ec2metadata", "--availability-zone"}, zone ? Output(*zone) : ExitStatus(2));
}

// The credential scope's "<region>/<service>" of a signed request.
inline std::string SignedScope(const helpers::HttpRequest& r) {
  const std::string auth = RequestHeader(r, "Authorization").value_or("");
  const size_t cred = auth.find("Credential=");
  if (cred == std::string::npos) return "";
  const size_t date_end = auth.find('/', auth.find('/', cred) + 1);
  const size_t end = auth.find("/aws4_request", date_end);
  return auth.substr(date_end + 1, end - date_end - 1);
}

}  // namespace testing_support
