// What the status-file checks' tests share: the params naming a file, the entry a missing file
// gives, and which logger a check writes its entries to.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace testing_support {

inline std::string FileParams(const std::string& path) {
  return "{filepath: '" + path + "', component: lb}";
}

inline std::string NotFound(const std::string& path) {
  return "File open error : open " + path + ": no such file or directory";
}

// A status file's content and the gauge it gives; nullopt content: the file is not created.
struct RoleCase {
  std::string name{};
  std::optional<std::string> content{};
  int status{};
};

// Records the messages of the one logger it is added to, apart from registration entries.
class MessagesOf final : public helpers::LogHook {
 public:
  explicit MessagesOf(helpers::Logger& logger) : logger_(logger) {}
  void Attach(const std::shared_ptr<MessagesOf>& self) { logger_.AddHook(self); }
  void Detach(const std::shared_ptr<MessagesOf>& self) { logger_.RemoveHook(self); }
  platform::Result<void> Fire(const helpers::Entry& entry,
                              const std::string& /*formatted*/) override {
    if (entry.message.rfind("Initialising ", 0) != 0) messages.push_back(entry.message);
    return {};
  }
  std::vector<std::string> messages;

 private:
  helpers::Logger& logger_;
};

// Decodes params that fail (a number for a text) naming a missing file, runs the check once and
// expects every entry, from the decoding error on, on one logger: the default logger (which
// never reaches syslog) when default_logger, else the configured one.
inline void ExpectEntriesOnOneLogger(const std::string& type, bool default_logger) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string params = "{component: 5, filepath: '" + dir.Path("missing") + "'}";
  LogCapture logs;
  auto configured = std::make_shared<MessagesOf>(helpers::Logobj());
  auto fallback = std::make_shared<MessagesOf>(helpers::DefaultLogger());
  configured->Attach(configured);
  fallback->Attach(fallback);
  auto check = StartedCheck(MakeTest("logger-" + type, type, params));
  check->Run({});
  configured->Detach(configured);
  fallback->Detach(fallback);
  const std::vector<std::string>& own = default_logger ? fallback->messages : configured->messages;
  const std::vector<std::string>& other =
      default_logger ? configured->messages : fallback->messages;
  EXPECT_THAT(other, testing::IsEmpty());
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.front().rfind("Error decoding params", 0), 0u) << own.front();
  EXPECT_GE(own.size(), 2u);
}

}  // namespace testing_support
