/*
 * Goes through the tests in order and gives each a Collector, which appends finished lines to one
 * shared vector. UnknownKeys runs for each test; the type then decides whether spans, the time
 * format, log files or a script are looked at too. Param and Text take values straight from the
 * YAML, ignoring the case of keys, so a value is judged as written. Log names go through glob,
 * script paths through access, and the end of a log is read to try its time stamps.
 */
#include "exporter/config_warnings.h"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include "exporter/check_reference.h"
#include "metrics/factories.h"
#include "metrics/logs/line_stamp.h"
#include "platform/gotime/duration.h"
#include "platform/gotime/layout.h"
#include "platform/text/textutil.h"

namespace exporter {
namespace {

std::string Lower(std::string s) {
  // The lambda takes an unsigned char because tolower is undefined for a negative char, which a
  // byte of UTF-8 text can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A parameter's value as written, when it is a scalar (the decoder's own errors cover the rest).
std::optional<std::string> Param(const metrics::Test& t, const std::string& key) {
  if (!t.Params.IsMap()) return std::nullopt;
  for (const auto& kv : t.Params) {
    // The first key that matches without regard to case decides: if its value is a list or a map
    // the answer is nullopt, and a later spelling of the same key is not looked at.
    if (kv.first.IsScalar() && Lower(kv.first.Scalar()) == Lower(key)) {
      if (kv.second.IsScalar()) return kv.second.Scalar();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// An absent key, a value that is not a scalar and an empty value all come back as "", so callers
// cannot tell them apart.
std::string Text(const metrics::Test& t, const std::string& key) {
  return Param(t, key).value_or("");
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The files a shell word names (wildcards expanded), or none.
std::vector<std::string> Matches(const std::string& pattern) {
  glob_t found{};
  std::vector<std::string> out;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): --check-config runs on one thread
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return out;
}

// The last few non-empty lines of a file (its last 64 KiB), oldest first.
std::vector<std::string> LastLines(const std::string& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A file of 100000 bytes is read from offset 34464; one of 65536 bytes or fewer is read from 0,
  // and then its first line is whole and kept.
  const std::streamoff from = std::max<std::streamoff>(0, size - 65536);
  in.seekg(from);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines;
  std::string line;
  bool first = from > 0;  // a cut first line is not a whole line
  while (std::getline(text, line)) {
    if (!first && !line.empty()) lines.push_back(line);
    first = false;
  }
  // Drops from the front: with 8 lines and a count of 5, the first 3 go and the newest 5 stay in
  // order.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

// Gathers the warnings of one test. It keeps a reference to the test and a pointer to the output
// vector, so both must outlive it; the name shown in each line is settled once, in the
// constructor.
class Collector {
 public:
  Collector(const metrics::Test& test, size_t index, std::vector<std::string>* out)
      : test_(test),
        who_(test.Name.empty() ? "metrics[" + std::to_string(index) + "]" : test.Name),
        out_(out) {}

  void Warn(const std::string& what, const std::string& why) {
    out_->push_back("warning: " + who_ + ": " + what + " (" + why + ")");
  }

  void UnknownKeys() {
    // A type that no factory is registered for has no list of parameters to compare with, so its
    // keys are passed over.
    if (!test_.Params.IsMap() || metrics::metricsFactories().count(test_.Type) == 0) return;
    const std::vector<ParamReference> known = DecodedParams(test_.Type);
    for (const auto& kv : test_.Params) {
      if (!kv.first.IsScalar()) continue;
      const std::string key = kv.first.Scalar();
      std::vector<std::string> keys;
      keys.reserve(known.size());
      for (const ParamReference& p : known) keys.push_back(p.key);
      // Keys are compared without regard to ASCII case, so "LogName" counts as logName and gets no
      // warning; what is left is offered the nearest known key, if there is one.
      if (std::any_of(keys.begin(), keys.end(),
                      [&](const std::string& k) { return platform::EqualFoldAscii(k, key); })) {
        continue;
      }
      const std::string nearest = platform::NearestWord(key, keys);
      Warn("unknown parameter \"" + key + "\"" +
               (nearest.empty() ? "" : ", did you mean \"" + nearest + "\"?"),
           test_.Type + " ignores it; --describe " + test_.Type + " lists its parameters");
    }
  }

  void Span(const std::string& key, const std::string& why) {
    const std::string text = Text(test_, key);
    // A missing key arrives here as empty text, which is not a span, so leaving the key out is
    // warned about as well.
    if (metrics::ParseDuration(text)) return;
    Warn(key + " \"" + text + "\" is not a span such as 90s, 5m or 1h30m", why);
  }

  // A known time format, or nullopt after warning.
  std::optional<std::string> Layout() {
    const std::string name = Text(test_, "timeFormat");
    const auto& formats = metrics::timeFormatMap();
    if (formats.count(name) != 0) return formats.at(name);
    std::string names;
    // Lists each valid name, with a comma before all but the first, so the warning itself shows
    // what can be written.
    for (const auto& [n, layout] : formats) names += (names.empty() ? "" : ", ") + n;
    Warn("timeFormat \"" + name + "\" is not a time format name",
         "no line's time stamp can be read, so nothing is counted; the names: " + names);
    return std::nullopt;
  }

  // Tries the layout on the last lines of the log, with the check's own stamp rule.
  void StampsRead(const std::string& layout, bool bracket_rule) {
    const std::vector<std::string> files = Matches(Text(test_, "logName"));
    // Stamps are tried on a single file. A pattern that matches none is left to LogFiles, and with
    // several there is no one log whose last lines could stand for the check.
    if (files.size() != 1) return;
    const std::vector<std::string> lines = LastLines(files[0], 5);
    if (lines.empty()) return;
    std::string stamp;
    for (const std::string& line : lines) {
      bool read = false;
      if (bracket_rule) {
        const metrics::StampText s = metrics::BracketOrFirstFieldStamp(line);
        // The stamp is kept outside the loop, so after five unreadable lines the warning quotes
        // the one from the newest line.
        stamp = s.text;
        read = metrics::ParseBracketOrFirstField(layout, s).ok();
      } else {
        stamp = metrics::FirstFieldStamp(line);
        read = metrics::ParseTime(layout, stamp, metrics::DefaultZone::kUTC).ok();
      }
      // One readable line among the last is enough: logs may mix in lines without a stamp, such as
      // the rest of a message that spans several lines.
      if (read) return;
    }
    Warn("timeFormat \"" + Text(test_, "timeFormat") + "\" reads none of the last lines of " +
             files[0] + " (the stamp taken from the last is \"" + stamp + "\")",
         "lines whose stamp cannot be read are not counted; " +
             std::string(bracket_rule ? "the stamp is the text in a leading [...], else the "
                                        "first word"
                                      : "the stamp is the line's first word, so a syslog stamp "
                                        "with spaces never reads"));
  }

  void LogFiles(const std::string& key) {
    const std::string pattern = Text(test_, key);
    // An empty or missing name gives no warning here; a pattern with wildcards passes as soon as
    // one file matches.
    if (pattern.empty() || !Matches(pattern).empty()) return;
    Warn(key + " " + pattern + " does not exist", "grep finds nothing there, so the count is 0");
  }

  void Script() {
    const std::string name = Text(test_, "scriptName");
    const std::string dir = Text(test_, "scriptDir");
    if (name.find(".py") != std::string::npos) {
      Warn("script " + name + " is run with the program `python`",
           "Debian 12 has no `python`, and then the check publishes 0; name the script without "
           "\".py\" and start it with #!/usr/bin/python3");
    }
    // Adds the slash only where it is needed: "/opt/checks" and "/opt/checks/" both give
    // "/opt/checks/run" for the name "run". With either part empty, the test for existence below
    // is skipped.
    const std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + name;
    if (!name.empty() && !dir.empty() && !Exists(path)) {
      Warn("script " + path + " does not exist", "every run fails");
    }
  }

  void ErrorCheckText() {
    const std::string text = Text(test_, "grepText");
    if (text.find_first_of(" \t") == std::string::npos) return;
    Warn("grepText \"" + text + "\" has spaces",
         "the shell splits it: grep -w looks for the first word in files named by the rest");
  }

 private:
  const metrics::Test& test_;
  std::string who_;
  std::vector<std::string>* out_;
};

constexpr const char* kNoSeries = "the run ends before publishing, so the test has no series";

// Warnings shared by the log-reading types. The consequence of a bad duration depends on the type,
// hence the two wordings. For call_events_missed it ends after the spans and the time format, as
// neither branch below names that type.
void LogCheckWarnings(const metrics::Test& t, Collector& c) {
  if (t.Type == "call_events_missed") {
    c.Span("duration", "it is read as 0s, so no INVITE lies in the window");
    c.Span("flushDelayInterval", "it is read as 0s: every late event counts as missed");
  } else {
    c.Span("duration", kNoSeries);
  }
  // Without a known layout there is nothing to parse stamps with, so the branches below skip
  // StampsRead but still look for the log file.
  const std::optional<std::string> layout = c.Layout();
  if (t.Type == "grep_text") {
    c.LogFiles("logName");
    if (layout) c.StampsRead(*layout, true);
  } else if (t.Type == "error_check") {
    c.ErrorCheckText();
    // Only the pair of searchNode "opensips" and component "salt-master" skips the log file and
    // its stamps; a test with just one of the two values is still looked at.
    if (Text(t, "searchNode") != "opensips" || Text(t, "component") != "salt-master") {
      c.LogFiles("logName");
      if (layout) c.StampsRead(*layout, false);
    }
  }
}

}  // namespace

std::vector<std::string> ConfigWarnings(const std::vector<metrics::Test>& tests) {
  std::vector<std::string> out;
  for (size_t i = 0; i < tests.size(); ++i) {
    const metrics::Test& t = tests[i];
    // The index counts from 0, so a third test without a name appears as "metrics[2]".
    Collector c(t, i, &out);
    if (t.Name.empty()) {
      c.Warn("the test has no name",
             "its series carry an empty metric_name, and a second such "
             "test is a duplicate");
    }
    c.UnknownKeys();
    if (t.Type == "grep_text" || t.Type == "error_check" || t.Type == "call_events_missed") {
      LogCheckWarnings(t, c);
    } else if (t.Type == "file_count") {
      c.Span("modifiedBefore", kNoSeries);
    } else if (t.Type == "file_last_modified") {
      c.Span("duration", "it is read as 0s, so file_changed stays 0");
    } else if (t.Type == "exec_external_script") {
      c.Script();
    }
  }
  return out;
}

}  // namespace exporter
