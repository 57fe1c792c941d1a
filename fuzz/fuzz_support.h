// Shared by the fuzz targets: quiet logging that still formats every entry, a command runner and
// an HTTP client that answer with the fuzz input, and a reader of the text exposition as a scrape
// sees it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process/command_runner.h"
#include "platform/http/https_client.h"
#include "platform/log/log.h"

namespace fuzzing {

// The checks below judge the output; their own branches would only steer the fuzzer away from the
// code under test, and cost time on every run.
#define KORRIN_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

// Log text formatted per input. A long input makes the same per-line entry hundreds of times
// ("Unable to parse time" with each line of a log), and formatting them all took most of each
// run's time; past the budget the loggers take no entry until the next input. The budget holds
// the longest input (max_len) quoted in one entry.
inline constexpr int64_t kLogBytesPerInput = 16384;

inline int64_t& LogBytesLeft() {
  static int64_t left = kLogBytesPerInput;
  return left;
}

inline void SetLevels(helpers::Level level) {
  for (helpers::Logger* l : {&helpers::Logobj(), &helpers::DefaultLogger()}) l->SetLevel(level);
}

// Called at the start of every input of a target that uses QuietLogs.
inline void NewInput() {
  LogBytesLeft() = kLogBytesPerInput;
  SetLevels(helpers::Level::kDebug);
}

// Entries are formatted (key=value quoting of whatever a command printed) and then dropped.
class FormattingHook final : public helpers::LogHook {
 public:
  platform::Result<void> Fire(const helpers::Entry& entry, const std::string& formatted) override {
    if (formatted.empty() || formatted.back() != '\n') std::abort();
    const std::string coloured = helpers::FormatColoured(entry, 1);
    LogBytesLeft() -= static_cast<int64_t>(formatted.size() + coloured.size());
    if (LogBytesLeft() <= 0) SetLevels(helpers::Level::kPanic);
    return {};
  }
};

// FUZZ_LOGS=1 keeps the entries on standard error, to see where a seed goes.
inline void QuietLogs() {
  const bool show = std::getenv("FUZZ_LOGS") != nullptr;  // NOLINT(concurrency-mt-unsafe)
  for (helpers::Logger* l : {&helpers::Logobj(), &helpers::DefaultLogger()}) {
    if (!show) l->SetOutput(helpers::Logger::Output::kDiscard);
    l->SetTimestamps(false);
    l->SetExitFunction([](int) {});
    l->AddHook(std::make_shared<FormattingHook>());
  }
  NewInput();
}

// Answers the n-th command of a run with the n-th answer (the last one again past the end);
// an exit status per answer.
class AnswerRunner final : public helpers::CommandRunner {
 public:
  struct Answer {
    std::string output;
    int exit_status = 0;
  };
  void Reset(std::vector<Answer> answers) {
    answers_ = std::move(answers);
    next_ = 0;
  }
  helpers::CommandResult Run(const std::vector<std::string>& argv) override {
    if (argv.empty()) std::abort();
    helpers::CommandResult r;
    if (answers_.empty()) return r;
    const Answer& a = answers_[std::min(next_++, answers_.size() - 1)];
    r.output = a.output;
    r.exit_status = a.exit_status;
    if (a.exit_status < 0) {  // stands for "killed by a signal"
      r.exited = false;
      r.signal = 9;
      r.exit_status = -1;
    }
    return r;
  }

 private:
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

// Answers the n-th request of a run with the n-th answer (the last one again past the end); no
// answers at all stand for a refused connection.
class AnswerHttp final : public helpers::HttpClient {
 public:
  struct Answer {
    std::string body;
    long status = 200;  // NOLINT(google-runtime-int): libcurl's type
  };
  void Reset(std::vector<Answer> answers) {
    answers_ = std::move(answers);
    next_ = 0;
  }
  helpers::HttpResponse Do(const helpers::HttpRequest& request) override {
    if (request.url.empty()) std::abort();
    helpers::HttpResponse r;
    if (answers_.empty()) {
      r.error = "connect to 127.0.0.1:9: Connection refused";
      return r;
    }
    const Answer& a = answers_[std::min(next_++, answers_.size() - 1)];
    r.transport_ok = true;
    r.status = a.status;
    r.body = a.body;
    return r;
  }
  size_t Requests() const { return next_; }

 private:
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

// A scratch directory for the files a target writes, in memory where /dev/shm exists; it goes,
// with everything in it, when the process exits. One per process.
inline std::string ScratchDir(const std::string& target) {
  static std::string dir;
  for (const char* base : {"/dev/shm/", "/tmp/"}) {
    std::string tmpl = base + ("korrin-" + target + "-XXXXXX");
    if (mkdtemp(tmpl.data()) != nullptr) {
      dir = tmpl;
      break;
    }
  }
  if (dir.empty()) std::abort();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  return dir;
}

// Pieces of text between separator bytes.
inline std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

KORRIN_FUZZ_NO_COVERAGE inline bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

KORRIN_FUZZ_NO_COVERAGE inline bool MetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

KORRIN_FUZZ_NO_COVERAGE inline bool LabelName(std::string_view s) {
  return MetricName(s) && s.find(':') == std::string_view::npos;
}

// A sample value as the text format allows it: NaN, +Inf, -Inf or a decimal number.
KORRIN_FUZZ_NO_COVERAGE inline bool SampleValue(std::string_view s) {
  if (s == "NaN" || s == "+Inf" || s == "-Inf") return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Reads a whole exposition body the way Prometheus' text parser does; false (and why) at the
// first thing a scrape would reject: invalid UTF-8, bad names or escapes, a malformed value, a
// repeated HELP or TYPE, a TYPE after its samples, the same series twice.
KORRIN_FUZZ_NO_COVERAGE inline bool ReadExposition(std::string_view body, std::string* why) {
  const auto fail = [why](std::string text, std::string_view line) {
    *why = text + ": " + std::string(line.substr(0, 200));
    return false;
  };
  if (!ValidUtf8(body)) return fail("invalid UTF-8", body.substr(0, 200));
  if (!body.empty() && body.back() != '\n') return fail("no final line feed", body);
  std::set<std::string> helps;
  std::set<std::string> types;
  std::set<std::string> sampled;
  std::set<std::string> series;
  static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram", "summary",
                                                    "untyped"};
  size_t start = 0;
  while (start < body.size()) {
    const size_t nl = body.find('\n', start);
    const std::string_view line = body.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      const bool help = line[2] == 'H';
      const std::string_view rest = line.substr(7);
      const size_t sp = rest.find(' ');
      const std::string name(rest.substr(0, sp));
      if (!MetricName(name)) return fail("bad family name", line);
      const std::string_view text = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
      if (help) {
        if (!helps.insert(name).second) return fail("second HELP", line);
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] != '\\') continue;
          if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != 'n')) {
            return fail("bad escape in HELP", line);
          }
          ++i;
        }
      } else {
        if (!kTypes.count(text)) return fail("unknown TYPE", line);
        if (!types.insert(name).second) return fail("second TYPE", line);
        if (sampled.count(name)) return fail("TYPE after samples", line);
      }
      continue;
    }
    if (line[0] == '#') continue;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    const std::string name(line.substr(0, i));
    if (!MetricName(name)) return fail("bad sample name", line);
    sampled.insert(name);
    std::map<std::string, std::string> labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      for (;;) {
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        size_t b = i;
        while (i < line.size() && line[i] != '=') ++i;
        const std::string label(line.substr(b, i - b));
        if (!LabelName(label) || i + 1 >= line.size() || line[i + 1] != '"') {
          return fail("bad label", line);
        }
        if (labels.count(label)) return fail("repeated label", line);
        i += 2;
        b = i;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            if (i + 1 >= line.size() ||
                (line[i + 1] != '\\' && line[i + 1] != '"' && line[i + 1] != 'n')) {
              return fail("bad escape in label value", line);
            }
            ++i;
          }
          ++i;
        }
        if (i >= line.size()) return fail("unterminated label value", line);
        labels[label] = std::string(line.substr(b, i - b));
        ++i;
        if (i < line.size() && line[i] == ',') ++i;
      }
    }
    if (i >= line.size() || line[i] != ' ') return fail("no value", line);
    std::string_view value = line.substr(i + 1);
    const size_t sp = value.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view stamp = value.substr(sp + 1);
      if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos) {
        return fail("bad time stamp", line);
      }
      value = value.substr(0, sp);
    }
    if (!SampleValue(value)) return fail("bad value", line);
    std::string key = name;
    for (const auto& [label, text] : labels) key += "\x1f" + label + "=" + text;
    if (!series.insert(key).second) return fail("repeated series", line);
  }
  return true;
}

}  // namespace fuzzing
