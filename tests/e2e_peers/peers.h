// Real peers for end-to-end tests: temporary directories, loopback addresses with a given port
// free, background servers stopped with their whole process group, and stand-in host tools
// (salt-call, ec2metadata) put first on PATH.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/command_runner.h"
#include "support/temp_dir.h"

extern char** environ;

namespace peers {

namespace fs = std::filesystem;

// A directory under the system temp dir, removed with everything in it.
// The shared scratch directory, seen as a filesystem path.
class TempDir {
 public:
  std::filesystem::path path() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
};

void WriteFile(const std::filesystem::path& p, const std::string& text, bool executable = false);

// A 127.x.y.z address on which both TCP and UDP can bind the port now, or nullopt. host_octet
// fixes the last octet when given (the SIP balancer convention needs .141/.142).
std::optional<std::string> FreeLoopbackAddress(int port, std::optional<int> host_octet = {});

// A server started in its own process group, output into a log file; stopped on destruction.
class Server {
 public:
  Server(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool started() const { return pid_ > 0; }
  bool Alive();
  // Calls ready() every 100 ms until it says true, up to tries times; false if it never does
  // or the server ended.
  bool WaitUntil(const std::function<bool()>& ready, int tries = 200);
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Puts dir first on PATH for the life of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& dir);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string saved_;
};

// Writes a salt-call stand-in into dir answering pillar.get <attr> with the raw map form of
// its value; attributes not listed answer the empty value.
void WriteFakeSaltCall(const std::filesystem::path& dir,
                       const std::map<std::string, std::string>& pillar);
// Writes an ec2metadata stand-in printing text for any option.
void WriteFakeEc2Metadata(const std::filesystem::path& dir, const std::string& text);

// Runs a command to its end; true when it exited 0. Output is discarded.
bool RunQuietly(const std::vector<std::string>& argv);

inline void WriteFile(const fs::path& p, const std::string& text, bool executable) {
  std::ofstream(p, std::ios::trunc) << text;
  if (executable) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
}

namespace detail {

inline bool CanBind(const std::string& address, int port, int type) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace detail

inline std::optional<std::string> FreeLoopbackAddress(int port, std::optional<int> host_octet) {
  // Random addresses keep concurrent runs of these tests on one machine apart.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> octet(2, 250);
  for (int i = 0; i < 50; ++i) {
    const std::string address = "127." + std::to_string(octet(rng)) + "." +
                                std::to_string(octet(rng)) + "." +
                                std::to_string(host_octet.value_or(octet(rng)));
    if (detail::CanBind(address, port, SOCK_STREAM) && detail::CanBind(address, port, SOCK_DGRAM))
      return address;
  }
  return std::nullopt;
}

inline Server::Server(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

inline Server::~Server() { Stop(); }

inline bool Server::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ::kill(-pid_, SIGKILL);  // the leader is gone; take any children with it
    pid_ = -1;
    return false;
  }
  return true;
}

inline bool Server::WaitUntil(const std::function<bool()>& ready, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (!Alive()) return false;
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

inline void Server::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

inline PathPrefix::PathPrefix(const fs::path& dir) {
  const char* old = std::getenv("PATH");
  saved_ = old != nullptr ? old : "";
  ::setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
}

inline PathPrefix::~PathPrefix() { ::setenv("PATH", saved_.c_str(), 1); }

inline void WriteFakeSaltCall(const fs::path& dir,
                              const std::map<std::string, std::string>& pillar) {
  std::string script = "#!/bin/sh\n# stand-in: salt-call --out raw -l quiet pillar.get <attr>\n";
  script += "for last; do :; done\ncase \"$last\" in\n";
  for (const auto& [attr, value] : pillar) {
    script += "  '" + attr + "') echo \"{'local': '" + value + "'}\" ;;\n";
  }
  script += "  *) echo \"{'local': ''}\" ;;\nesac\n";
  WriteFile(dir / "salt-call", script, true);
}

inline void WriteFakeEc2Metadata(const fs::path& dir, const std::string& text) {
  WriteFile(dir / "ec2metadata", "#!/bin/sh\nprintf '%s\\n' '" + text + "'\n", true);
}

inline bool RunQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The real runner, recording every command line the checks run through it.
class RecordingRunner final : public helpers::CommandRunner {
 public:
  RecordingRunner() : scope_(this) {}
  helpers::CommandResult Run(const std::vector<std::string>& argv) override {
    return RunWithEnvironment(argv, {});
  }
  helpers::CommandResult RunWithEnvironment(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& environment) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(argv);
    }
    return real_.RunWithEnvironment(argv, environment);
  }
  // The "/bin/sh -c" lines run so far, in order.
  std::vector<std::string> ShellLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> lines;
    for (const auto& c : calls_) {
      if (c.size() == 3 && c[0] == "/bin/sh" && c[1] == "-c") lines.push_back(c[2]);
    }
    return lines;
  }

 private:
  helpers::ProcessRunner real_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  helpers::ScopedRunner scope_;
};

}  // namespace peers
