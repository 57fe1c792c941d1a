// Shared scripting for the cloud check tests: host facts on the fake runner, AWS answers on the
// fake HTTP client.
#pragma once

#include <map>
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

// Scripts the answer to each attribute in the map ("" reads as an attribute the pillar lacks),
// and no other: a strict runner then holds the case to asking for exactly these.
inline void ScriptPillars(FakeCommandRunner& runner,
                          const std::map<std::string, std::string>& values) {
  for (const auto& [attr, value] : values) ScriptPillar(runner, attr, value);
}

// The answer of `ec2metadata --availability-zone`: Output("eu-west-1a\n"), or ExitStatus(2) for
// a tool that fails.
inline void ScriptZone(FakeCommandRunner& runner, const helpers::CommandResult& answer) {
  runner.On({"ec2metadata", "--availability-zone"}, answer);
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
