#include "support/e2e_sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

void E2ESandbox::SetUp() {
  char tmpl[] = "/tmp/korrin-e2e-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  ASSERT_NE(made, nullptr);
  dir_ = made;
  ::chmod(dir_.c_str(), 0755);  // readable by an unprivileged user where a test runs as one
}

void E2ESandbox::TearDown() {
  if (dir_.empty()) return;
  helpers::ProcessRunner runner;  // only the sleepers this test started
  runner.Run({"pkill", "-KILL", "-f", dir_ + "/sleeper"});
  fs::remove_all(dir_);
}

std::string E2ESandbox::Write(const std::string& name, const std::string& text, bool executable) {
  const std::string path = dir_ + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string E2ESandbox::Read(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string E2ESandbox::WriteScript(const std::string& name, const std::string& body) {
  return Write(name, "#!/bin/sh\n" + body, true);
}

helpers::CommandResult E2ESandbox::Shell(const std::string& script) {
  helpers::ProcessRunner runner;
  return runner.Run({"/bin/sh", "-c", script});
}

std::string E2ESandbox::Sleeper() const {
  Shell("cp /bin/sleep '" + dir_ + "/sleeper'");
  return "'" + dir_ + "/sleeper' 300";
}

std::string E2ESandbox::Leftovers() const {
  helpers::ProcessRunner runner;
  return runner.Run({"pgrep", "-af", dir_ + "/sleeper"}).output;
}

std::string E2ESandbox::NamespacePreamble() const {
  return "set -u\nip link set lo up\nmkdir -p '" + dir_ + "/run'\nmount --bind '" + dir_ +
         "/run' /run\n[ -e /dev/log ] && mount --bind /dev/null /dev/log\nd='" + dir_ + "'\n";
}

bool E2ESandbox::CanUnshare() {
  helpers::ProcessRunner runner;
  return ::geteuid() == 0 &&
         runner.Run({"unshare", "-m", "-n", "/bin/sh", "-c", "ip link set lo up"}).exit_status == 0;
}

}  // namespace testing_support
