// The real binary stops at start-up when a kube_annotation test's client cannot be built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process/command_runner.h"
#include "support/e2e_sandbox.h"

namespace {

// Gives the binary a config with a single kube_annotation test, once per unusable kubeconfig path,
// and matches its exit status and the fatal entry on stderr.
class KubeAnnotationE2E : public testing_support::E2ESandbox {
 protected:
};

TEST_F(KubeAnnotationE2E, AKubeconfigThatCannotBeReadEndsStartUpWithStatus1) {
  struct Case {
    std::string kubeconfig;
    // Matched as a substring of stderr; quotes inside msg appear there backslash-escaped, hence
    // the triple backslashes below.
    std::string stderr_part;
  };
  // The first path fails at stat; the second expects "~" to become HOME, a directory, so it fails
  // only when read.
  const std::vector<Case> cases = {
      {dir_ + "/missing/config",
       "level=fatal msg=\"stat " + dir_ + "/missing/config: no such file or directory\""},
      {"~", "level=fatal msg=\"error loading config file \\\"" + dir_ + "\\\": read " + dir_ +
                ": is a directory\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kubeconfig);
    // The single quotes matter: a bare ~ is null in YAML, not a string.
    const std::string config =
        Write("config.yaml",
              "subsystem: k8s\nmetrics:\n  - name: pods\n    type: kube_annotation\n"
              "    freq: 60\n    params:\n      kubeconfig: '" +
                  c.kubeconfig + "'\n      annotation: example.com/build\n");
    // HOME must be dir_, since the second case's expected message names that directory.
    const helpers::CommandResult result =
        RunBinary("-c '" + config + "'", "HOME='" + dir_ + "'", 20);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(Read("stderr").find(c.stderr_part), std::string::npos) << Read("stderr");
  }
}

}  // namespace
