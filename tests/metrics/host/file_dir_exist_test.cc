/*
 * Checks which paths the file_dir_exist check publishes as 1 and which as 0, using real files,
 * directories and symbolic links. A path counts as absent only when the lookup shows that nothing
 * is there; a lookup refused for lack of permission still counts as present. The log entries are
 * compared with the gauge in the first test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace {

using helpers::Level;
using testing::IsEmpty;
using testing_support::GaugeValue;
using testing_support::LogCapture;
using testing_support::MakeTest;
using testing_support::StartedCheck;
using testing_support::TempDir;

TEST(FileDirExist, OnlyANonExistentPathIsAbsent) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.Write("present", "x");
  // The target is never created, so following this link ends at nothing.
  std::filesystem::create_symlink(dir.Path("nowhere"), dir.Path("dangling"));
  std::filesystem::create_symlink(file, dir.Path("link"));
  struct Case {
    std::string name{};
    std::string path{};
    int exists{};
  };
  // Links are followed, so a dangling one gives 0 although the link itself exists. A path below a
  // regular file and an empty path are absent as well, not errors.
  const std::vector<Case> cases = {
      {"fde-dir", dir.path(), 1},
      {"fde-file", file, 1},
      {"fde-link", dir.Path("link"), 1},
      {"fde-missing", dir.Path("missing"), 0},
      {"fde-dangling-link", dir.Path("dangling"), 0},
      {"fde-below-a-file", file + "/child", 0},
      {"fde-empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto check = StartedCheck(
        MakeTest(c.name, "file_dir_exist", "{name: '" + c.path + "', component: files}"));
    check->Run({});
    EXPECT_EQ(GaugeValue(*check, "file_dir_exist", {c.name, "file_dir_exist", "files", c.path}),
              c.exists);
    const auto absent = logs.Find("file_exist File/Dir does not exist");
    // The entry about a missing path appears exactly when the gauge is 0.
    EXPECT_EQ(absent.has_value(), c.exists == 0);
    if (absent) {
      EXPECT_EQ(absent->fields.at("fileDirName"), c.path);
    }
    const auto debug = logs.Find("file_exist");
    ASSERT_TRUE(debug.has_value());
    // In this entry FileDirName holds the published 0 or 1, whereas fileDirName in the entry above
    // holds the path.
    EXPECT_EQ(debug->fields.at("FileDirName"), std::to_string(c.exists));
    EXPECT_THAT(logs.Messages(Level::kError), IsEmpty());
  }
}

TEST(FileDirExist, APathWeMayNotSearchCountsAsPresent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string locked = dir.Path("locked");
  std::filesystem::create_directory(locked);
  // With no search permission, looking up x fails with a permission error instead of "not found",
  // even though x was never created.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  auto check = StartedCheck(MakeTest("fde-locked", "file_dir_exist", "{name: '" + locked + "/x'}"));
  check->Run({});
  // Access is given back before the expectation, so the directory is no longer locked when the
  // test ends, whatever the result.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  EXPECT_EQ(
      GaugeValue(*check, "file_dir_exist", {"fde-locked", "file_dir_exist", "", locked + "/x"}), 1);
}

}  // namespace
