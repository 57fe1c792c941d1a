/*
 * Creates a uniquely named directory under the system's temporary path, reads and writes files in
 * it, and deletes the tree on destruction. An empty path marks failed creation, and the destructor
 * then removes nothing.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir(unsigned mode) {
  std::string tmpl = (fs::temp_directory_path() / "korrin-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  // mkdtemp has replaced the X characters in place and made the directory with mode 0700; the
  // chmod then applies the requested mode regardless of the umask.
  path_ = tmpl;
  ::chmod(path_.c_str(), mode);
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content,
                           bool executable) const {
  const std::string p = Path(name);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  if (executable) fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(Path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SetAge(const std::string& path, std::chrono::nanoseconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is, so only the modification time moves.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  times[1].tv_nsec = static_cast<long>(ns.count() % 1000000000);  // NOLINT(google-runtime-int)
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace testing_support
