// A scratch directory for tests that need real files, removed with everything in it when the
// object goes away.
#pragma once

#include <chrono>
#include <string>

namespace testing_support {

class TempDir {
 public:
  // mode: the directory's permissions (0755 lets an unprivileged user read it).
  explicit TempDir(unsigned mode = 0700);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  // Writes content to name (replacing it, bytes as given) and returns the full path.
  std::string Write(const std::string& name, const std::string& content,
                    bool executable = false) const;
  // The file's bytes; empty when it cannot be read.
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// Sets a file's modification time to `age` before now (negative: in the future).
bool SetAge(const std::string& path, std::chrono::nanoseconds age);

}  // namespace testing_support
