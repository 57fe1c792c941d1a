/*
 * Formats log entries and delivers them to hooks and standard error. Logger::Log filters by level,
 * runs the hooks, writes to standard error unless output is discarded, and finally calls the exit
 * function for fatal and panic entries. A process-wide logger sits behind an atomic pointer;
 * InitializeLog replaces it with a new one and, when syslog opens, hands its output over to
 * SyslogHook. Entries the hook cannot deliver are counted under a separate mutex, and the count is
 * published once RegisterLogEntriesDropped has a counter in the registry.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/log/syslog.h"
#include "platform/prom/gauge_vec.h"
#include "platform/prom/registry.h"
#include "platform/text/format.h"

namespace helpers {

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

// Syslog numbers run from 0, the most severe, to 7; 1 and 5 are not produced. Debug, trace and
// values outside the enum share 7.
int SyslogSeverity(Level level) {
  switch (level) {
    case Level::kPanic:
      return 0;
    case Level::kFatal:
      return 2;
    case Level::kError:
      return 3;
    case Level::kWarning:
      return 4;
    case Level::kInfo:
      return 6;
    default:
      return 7;
  }
}

LogValue::LogValue(double d) : text_(FormatFloat(d)) {}
LogValue::LogValue(const std::map<std::string, std::string>& m) : text_(FormatMap(m)) {}

namespace {

// Anything outside the plain set asks for quotes, such as a space, "=", a line break or a byte of
// a non-ASCII character. Empty text asks for none, so an empty value prints as a bare key and "=".
bool NeedsQuoting(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                       ch == '/' || ch == '@' || ch == '^' || ch == '+';
    return !plain;
  });
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

void AppendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out += key;
  out.push_back('=');
  AppendValue(out, value);
}

// RFC 3339 to the second in the local zone ("2026-12-15T02:44:59Z", "...+01:00").
std::string Rfc3339Local(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  const long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // seconds gives 3 and 30, printed as "-03:30".
  const long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + buf;
}

// The pointers refer into fields, so the result must not outlive it. The stable sort keeps fields
// with equal keys in the order they were given.
std::vector<const std::pair<std::string, LogValue>*> SortedFields(const Fields& fields) {
  std::vector<const std::pair<std::string, LogValue>*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  return sorted;
}

}  // namespace

// Time, level and message come first and only the fields are sorted. An entry without time might
// read: level=info msg="disk full" path=/var.
std::string FormatEntry(const Entry& entry, bool with_time) {
  std::string out;
  if (with_time) AppendKeyValue(out, "time", Rfc3339Local(entry.time));
  AppendKeyValue(out, "level", LevelWord(entry.level));
  if (!entry.message.empty()) AppendKeyValue(out, "msg", entry.message);
  for (const auto* f : SortedFields(entry.fields)) AppendKeyValue(out, f->first, f->second.Text());
  out.push_back('\n');
  return out;
}

std::string FormatColoured(const Entry& entry, long seconds_since_start) {
  int colour = 36;
  switch (entry.level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      colour = 31;
      break;
    case Level::kWarning:
      colour = 33;
      break;
    case Level::kInfo:
      colour = 36;
      break;
    default:
      colour = 37;
  }
  // Four letters keep the column even: "warning" becomes WARN and "error" becomes ERRO.
  std::string word(LevelWord(entry.level).substr(0, 4));
  std::transform(word.begin(), word.end(), word.begin(), ::toupper);
  std::string message = entry.message;
  if (!message.empty() && message.back() == '\n') message.pop_back();
  // Go pads by characters, not bytes.
  const auto chars = std::count_if(message.begin(), message.end(), [](char c) {
    // Skips UTF-8 continuation bytes, whose top bits are 10, so an accented letter stored in two
    // bytes counts once.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  // Longer messages stay whole; the test also keeps a negative difference from turning into a huge
  // size_t.
  if (chars < 44) message.append(static_cast<size_t>(44 - chars), ' ');
  char head[64];
  std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04ld] ", colour, word.c_str(),
                seconds_since_start);
  std::string out = head + message + " ";
  for (const auto* f : SortedFields(entry.fields)) {
    out += " \x1b[" + std::to_string(colour) + "m" + f->first + "\x1b[0m=";
    AppendValue(out, f->second.Text());
  }
  out.push_back('\n');
  return out;
}

std::string Sprint(std::initializer_list<MsgPart> parts) {
  std::string out;
  const MsgPart* prev = nullptr;
  for (const MsgPart& p : parts) {
    // {1, 2, "a", 3} gives "1 2a3": the only space falls between the two numbers that meet.
    if (prev != nullptr && !prev->is_text && !p.is_text) out.push_back(' ');
    out += p.text;
    prev = &p;
  }
  return out;
}

std::string Sprintln(std::initializer_list<MsgPart> parts) {
  std::string out;
  for (const MsgPart& p : parts) {
    // The second test gives an empty first operand its space too, so {"", "x"} yields " x". No
    // newline is added.
    if (!out.empty() || &p != parts.begin()) out.push_back(' ');
    out += p.text;
  }
  return out;
}

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

bool StderrIsTerminal() {
  static const bool tty = ::isatty(STDERR_FILENO) != 0;
  return tty;
}

}  // namespace

// Fatal entries end the process at once from whichever thread logged them: output is flushed,
// but no static destructors run under check tasks that may still be working.
Logger::Logger()
    : exit_fn_([](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
      }) {}

void Logger::SetOutput(Output out) {
  std::lock_guard<std::mutex> lock(mu_);
  output_ = out;
}

void Logger::SetTimestamps(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  timestamps_ = on;
}

void Logger::AddHook(std::shared_ptr<LogHook> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::RemoveHook(const std::shared_ptr<LogHook>& hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_.erase(std::remove(hooks_.begin(), hooks_.end(), hook), hooks_.end());
}

void Logger::SetExitFunction(std::function<void(int)> exit_fn) {
  std::lock_guard<std::mutex> lock(mu_);
  exit_fn_ = std::move(exit_fn);
}

void Logger::Log(Level level, std::string message, Fields fields) {
  if (!Enabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
  std::function<void(int)> exit_fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!hooks_.empty()) {
      const std::string line = FormatEntry(entry, timestamps_);
      // Hooks run while mu_ is held, so they see one entry at a time, but a hook must not log to
      // this logger or call its locking setters. One failing hook does not stop the rest, and its
      // failure goes straight to standard error rather than through Log.
      for (const auto& hook : hooks_) {
        if (const platform::Result<void> fired = hook->Fire(entry, line); !fired) {
          std::fprintf(stderr, "Failed to fire hook: %s\n", fired.error().c_str());
        }
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (output_ == Output::kStderr) {
      const std::string line =
          StderrIsTerminal()
              ? FormatColoured(entry, std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - kProcessStart)
                                          .count())
              : FormatEntry(entry, timestamps_);
      if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
        std::fprintf(stderr, "Failed to write to log, short write\n");
      }
      std::fflush(stderr);
    }
    // Copied under the lock and called after it is released, so an exit function may itself log or
    // use the setters.
    exit_fn = exit_fn_;
  }
  // Lower numbers are more severe, so this covers panic and fatal. A replaced exit function that
  // returns lets Log return as well.
  if (level <= Level::kFatal) exit_fn(1);
}

namespace {

std::atomic<Logger*> g_logobj{new Logger()};

// Drops so far, and the counter they are published in once the run action registered it. The
// lock is taken only when an entry is dropped and at registration, so no drop is counted twice
// or missed.
std::mutex g_dropped_mu;
uint64_t g_dropped = 0;
GaugeVec* g_dropped_counter = nullptr;

void CountDropped() {
  std::lock_guard<std::mutex> lock(g_dropped_mu);
  ++g_dropped;
  if (g_dropped_counter != nullptr) g_dropped_counter->Add({}, 1);
}

class SyslogHook final : public LogHook {
 public:
  explicit SyslogHook(std::unique_ptr<SyslogClient> client) : client_(std::move(client)) {}
  platform::Result<void> Fire(const Entry& entry, const std::string& formatted) override {
    const platform::Result<SyslogClient::Delivery> sent =
        client_->Write(SyslogSeverity(entry.level), formatted);
    // A failed write is an entry lost as surely as one the reader did not take (the socket
    // gone, refused, or the frame too large for it): each is counted once, here.
    if (!sent) {
      CountDropped();
      return platform::Error{sent.error()};
    }
    if (sent->dropped) {
      CountDropped();
      return platform::Error{sent->dropped_text};
    }
    return {};
  }

 private:
  std::unique_ptr<SyslogClient> client_;
};

// Arguments in cmdline are separated by NUL bytes, so reading stops after the first one, its path
// included. The fixed name is used when the file cannot be opened or argv[0] is empty.
std::string ProgramName() {
  // argv[0] as the kernel recorded it, which is what the process was started as.
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return "korrin-exporter";
  std::string name;
  for (int c = std::fgetc(f); c != EOF && c != '\0'; c = std::fgetc(f))
    name.push_back(static_cast<char>(c));
  std::fclose(f);
  return name.empty() ? "korrin-exporter" : name;
}

}  // namespace

std::shared_ptr<LogHook> NewSyslogHook(std::unique_ptr<SyslogClient> client) {
  return std::make_shared<SyslogHook>(std::move(client));
}

uint64_t LogEntriesDropped() {
  std::lock_guard<std::mutex> lock(g_dropped_mu);
  return g_dropped;
}

void RegisterLogEntriesDropped(const std::string& subsystem, const std::string& name_space) {
  std::lock_guard<std::mutex> lock(g_dropped_mu);
  if (g_dropped_counter != nullptr) return;
  const std::string metric = "log_entries_dropped_total";
  auto* counter = new GaugeVec(name_space.empty() ? metric : name_space + "_" + metric,
                               "Log entries dropped because the syslog reader was not taking them.",
                               {{"subsystem", subsystem}}, {}, GaugeVec::Kind::kCounter);
  // Brings in the drops counted before registration; CountDropped adds the later ones.
  counter->Set({}, static_cast<double>(g_dropped));
  if (Registry::Default().Register(counter)) {
    g_dropped_counter = counter;
  } else {
    // Registration was refused: g_dropped_counter stays null, drops are still counted in
    // g_dropped, and a later call may try again.
    delete counter;
  }
}

// The reference stays with the logger current at the call; one kept across InitializeLog still
// points to the old logger.
Logger& Logobj() { return *g_logobj.load(); }

// Allocated and never freed, so it still works while static objects are destroyed at exit.
Logger& DefaultLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

void InitializeLog(uint32_t levelval) {
  // The previous logger may still be referenced by a caller mid-entry; it is kept alive.
  auto* logger = new Logger();
  // Published before syslog is tried: if opening fails, callers have a working logger on standard
  // error at info level, and levelval goes unused.
  g_logobj.store(logger);
  platform::Result<std::unique_ptr<SyslogClient>> client =
      SyslogClient::Open(kSyslogPaths, ProgramName());
  if (!client) {
    DefaultLogger().Error("korrin-exporter: Failed to create hook to syslog");
    return;
  }
  logger->SetTimestamps(false);
  logger->SetOutput(Logger::Output::kDiscard);
  // The number is the enum's own value: 4 is kInfo, 5 is kDebug.
  logger->SetLevel(static_cast<Level>(levelval));
  logger->AddHook(NewSyslogHook(std::move(client).value()));
  logger->Info("InitializeLog",
               {{"korrin-exporter", "Added syslog hook to korrin-exporter logging"}});
}

}  // namespace helpers
