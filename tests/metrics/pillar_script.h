// Scripting Salt pillar answers on a FakeCommandRunner.
#pragma once

#include <string>

#include "support/fakes.h"

namespace testing_support {

inline std::string PillarLine(const std::string& attr) {
  return "salt-call --out raw -l quiet pillar.get " + attr;
}

// "error" stands for a failing salt-call; any other text is the attribute's value.
inline helpers::CommandResult PillarAnswer(const std::string& value) {
  if (value == "error") return ExitStatus(2);
  return Output("{'local': '" + value + "'}\n");
}

inline void ScriptPillar(FakeCommandRunner& runner, const std::string& attr,
                         const std::string& value) {
  runner.OnShell(PillarLine(attr), PillarAnswer(value));
}

}  // namespace testing_support
