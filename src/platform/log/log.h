// Structured key=value logging to syslog (or standard error when syslog is out of reach).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace helpers {

enum class Level : uint32_t { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelWord(Level level);
int SyslogSeverity(Level level);

// A field value kept as its default text form: integers in decimal, booleans as true/false,
// floats in Go's shortest %v form, maps as map[k:v ...].
class LogValue {
 public:
  LogValue(std::string s) : text_(std::move(s)) {}   // NOLINT(google-explicit-constructor)
  LogValue(std::string_view s) : text_(s) {}         // NOLINT(google-explicit-constructor)
  LogValue(const char* s) : text_(s) {}              // NOLINT(google-explicit-constructor)
  LogValue(bool b) : text_(b ? "true" : "false") {}  // NOLINT(google-explicit-constructor)
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  LogValue(I i) : text_(std::to_string(i)) {}              // NOLINT(google-explicit-constructor)
  LogValue(double d);                                      // NOLINT(google-explicit-constructor)
  LogValue(float f) : LogValue(static_cast<double>(f)) {}  // NOLINT(google-explicit-constructor)
  LogValue(const std::map<std::string, std::string>& m);   // NOLINT(google-explicit-constructor)

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

using Fields = std::vector<std::pair<std::string, LogValue>>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
};

// Formats one entry as a key=value line ending in "\n".
std::string FormatEntry(const Entry& entry, bool with_time);

// Receives every formatted entry of the levels it was added for.
class LogHook {
 public:
  virtual ~LogHook() = default;
  // A failure is reported on standard error ("Failed to fire hook: ...").
  virtual platform::Result<void> Fire(const Entry& entry, const std::string& formatted) = 0;
};

class Logger {
 public:
  enum class Output { kStderr, kDiscard };

  Logger();

  void SetLevel(Level level) { level_.exchange(static_cast<uint32_t>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool Enabled(Level level) const { return static_cast<uint32_t>(level) <= level_.load(); }
  void SetOutput(Output out);
  void SetTimestamps(bool on);
  void AddHook(std::shared_ptr<LogHook> hook);
  void RemoveHook(const std::shared_ptr<LogHook>& hook);
  // Tests replace the exit function so fatal entries can be observed.
  void SetExitFunction(std::function<void(int)> exit_fn);

  void Log(Level level, std::string message, Fields fields = {});
  void Fatal(std::string m, Fields f = {}) { Log(Level::kFatal, std::move(m), std::move(f)); }
  void Error(std::string m, Fields f = {}) { Log(Level::kError, std::move(m), std::move(f)); }
  void Warn(std::string m, Fields f = {}) { Log(Level::kWarning, std::move(m), std::move(f)); }
  void Info(std::string m, Fields f = {}) { Log(Level::kInfo, std::move(m), std::move(f)); }
  void Debug(std::string m, Fields f = {}) { Log(Level::kDebug, std::move(m), std::move(f)); }

 private:
  std::atomic<uint32_t> level_{static_cast<uint32_t>(Level::kInfo)};
  std::mutex mu_;
  Output output_ = Output::kStderr;
  bool timestamps_ = true;
  std::vector<std::shared_ptr<LogHook>> hooks_;
  std::function<void(int)> exit_fn_;
};

// The configured logger; usable before InitializeLog (standard error, info level).
Logger& Logobj();
// The logging facility's own logger: standard error, time-stamped, info, never syslog.
Logger& DefaultLogger();

class SyslogClient;
// The hook InitializeLog adds: every entry to the syslog client; every entry that does not
// reach the socket (its reader behind, the socket gone or refusing, the frame too large) is
// counted once (LogEntriesDropped), and the client keeps reconnecting for the next one.
std::shared_ptr<LogHook> NewSyslogHook(std::unique_ptr<SyslogClient> client);
uint64_t LogEntriesDropped();
// Registers the counter family <name_space>_log_entries_dropped_total (constant label
// subsystem) in the default registry; later drops are added to it.
void RegisterLogEntriesDropped(const std::string& subsystem, const std::string& name_space);

// Points Logobj at syslog when a local syslog socket answers, else leaves it on standard error
// at info level. levelval is 5 for debug, 4 otherwise.
void InitializeLog(uint32_t levelval);

// Message forms. Plain: operands concatenated, a space only between two non-text operands.
// Line: operands joined by single spaces.
struct MsgPart {
  MsgPart(const char* s) : text(s), is_text(true) {}  // NOLINT(google-explicit-constructor)
  MsgPart(std::string s)
      : text(std::move(s)), is_text(true) {}               // NOLINT(google-explicit-constructor)
  MsgPart(std::string_view s) : text(s), is_text(true) {}  // NOLINT(google-explicit-constructor)
  template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  MsgPart(T v) : text(LogValue(v).Text()), is_text(false) {}  // NOLINT(google-explicit-constructor)
  std::string text;
  bool is_text;
};
std::string Sprint(std::initializer_list<MsgPart> parts);
std::string Sprintln(std::initializer_list<MsgPart> parts);

// The coloured line variant for a terminal; exposed for tests.
std::string FormatColoured(const Entry& entry, long seconds_since_start);

}  // namespace helpers
