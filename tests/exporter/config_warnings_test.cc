// --check-config's warnings: each row is a test that builds and runs without an error yet would
// publish a healthy-looking 0 or nothing, and the warning it must get.
#include "exporter/config_warnings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fakes.h"

namespace exporter {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own with one script and three logs whose time stamps are laid
// out differently. Rows write DIR where that directory belongs, since its name is not known until
// SetUp has run.
class ConfigWarningsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korrin-warnings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write("run.sh", "#!/bin/sh\n");
    // The logs differ in how a stamp is cut out of a line. Here it spans three words, so taking
    // the first word yields just "Dec"; in iso.log the whole stamp is one word, and in bracket.log
    // brackets hold its words together.
    Write("syslog.log",
          "Dec 17 13:00:00 host app[1]: started\nDec 17 13:00:01 host app[1]: ERROR x\n");
    Write("iso.log", "2026-12-17T13:00:00Z app ERROR x\n");
    Write("bracket.log", "[Dec 17 13:00:00] app ERROR x\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // a check looks at it.
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::vector<std::string> WarningsFor(const std::string& type, const std::string& params) {
    std::string p = params;
    for (size_t at = p.find("DIR"); at != std::string::npos; at = p.find("DIR")) {
      p.replace(at, 3, dir_);
    }
    // The configuration holds this single test, so whatever comes back was caused by the row
    // alone.
    return ConfigWarnings({testing_support::MakeTest("t", type, p)});
  }
  std::string dir_;
};

TEST_F(ConfigWarningsTest, MistakesThatRunGreen) {
  // Several rows come in pairs that differ in one point, to show that the warning follows from
  // that point. Stamp is refused on syslog.log and accepted on bracket.log. A misspelt procesName
  // is warned about, while PROCESSNAME is not, because letter case does not matter in keys.
  // RFC3339 is a format name and rfc3339 is none. For spans, the number needs a unit the program
  // knows: "2", "2days" and "5 minutes" all draw a warning.
  const struct {
    const char* type;
    const char* params;
    const char* warning;  // "" when the configuration is fine
  } cases[] = {
      // scripts
      {"exec_external_script", "{scriptDir: DIR, scriptName: run.sh}", ""},
      {"exec_external_script", "{scriptDir: DIR, scriptName: check.py}",
       "warning: t: script check.py is run with the program `python` (Debian 12 has no"},
      {"exec_external_script", "{scriptDir: DIR, scriptName: gone.sh}",
       "script DIR/gone.sh does not exist (every run fails)"},
      // search texts the shell splits
      {"error_check",
       "{logName: DIR/iso.log, grepText: 'disk full', duration: 5m, timeFormat: RFC3339}",
       "grepText \"disk full\" has spaces (the shell splits it"},
      {"error_check", "{logName: DIR/iso.log, grepText: ERROR, duration: 5m, timeFormat: RFC3339}",
       ""},
      // time formats: a name that is none, and a layout that cannot read the log's stamps
      {"grep_text", "{logName: DIR/iso.log, grepText: ERROR, duration: 5m, timeFormat: rfc3339}",
       "timeFormat \"rfc3339\" is not a time format name"},
      {"error_check", "{logName: DIR/syslog.log, grepText: ERROR, duration: 5m, timeFormat: Stamp}",
       "reads none of the last lines of DIR/syslog.log (the stamp taken from the last is \"Dec\")"},
      {"grep_text", "{logName: DIR/syslog.log, grepText: ERROR, duration: 5m, timeFormat: Stamp}",
       "reads none of the last lines"},
      {"grep_text", "{logName: DIR/bracket.log, grepText: ERROR, duration: 5m, timeFormat: Stamp}",
       ""},
      // spans
      {"grep_text", "{logName: DIR/iso.log, grepText: x, duration: 5 minutes, timeFormat: RFC3339}",
       "duration \"5 minutes\" is not a span such as 90s, 5m or 1h30m (the run ends before"},
      {"file_count", "{directory: /tmp/, filetype: wav}", "modifiedBefore \"\" is not a span"},
      {"file_last_modified", "{filepath: DIR/run.sh, duration: 2days}",
       "duration \"2days\" is not a span such as 90s, 5m or 1h30m (it is read as 0s"},
      {"call_events_missed",
       "{logName: x, grepText: x, duration: 5m, timeFormat: Stamp, eventLog: y, "
       "flushDelayInterval: 2}",
       "flushDelayInterval \"2\" is not a span"},
      // keys the decoder ignores
      {"process_check", "{procesName: nginx, component: web}",
       "unknown parameter \"procesName\", did you mean \"processName\"? (process_check ignores "
       "it"},
      {"process_check", "{PROCESSNAME: nginx, component: web}", ""},
      // files that are not there
      {"grep_text", "{logName: DIR/none.log, grepText: x, duration: 5m, timeFormat: RFC3339}",
       "logName DIR/none.log does not exist (grep finds nothing there"},
  };
  for (const auto& c : cases) {
    // The expected text can name the directory too and needs the same replacement as the
    // parameters, or no path in it would match.
    std::string want = c.warning;
    for (size_t at = want.find("DIR"); at != std::string::npos; at = want.find("DIR")) {
      want.replace(at, 3, dir_);
    }
    const std::vector<std::string> got = WarningsFor(c.type, c.params);
    if (want.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(got.empty()) << c.type << " " << c.params << ": " << got.front();
      continue;
    }
    bool found = false;
    // One warning containing the text is enough, and others may stand beside it. Being a substring
    // match, a row can begin or stop in the middle of a sentence.
    for (const std::string& w : got) found = found || w.find(want) != std::string::npos;
    EXPECT_TRUE(found) << c.type << " " << c.params << "\nwant: " << want
                       << "\ngot: " << (got.empty() ? "nothing" : got.front());
  }
}

TEST_F(ConfigWarningsTest, ATestWithoutANameIsNamedByItsPlace) {
  metrics::Test unnamed = testing_support::MakeTest("", "vpn_check", "{}");
  const std::vector<std::string> got =
      ConfigWarnings({testing_support::MakeTest("a", "vpn_check", "{}"), unnamed});
  // Exactly one warning for two tests also shows that the named one, of the same type and with the
  // same empty parameters, draws none.
  ASSERT_EQ(got.size(), 1u);
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test. The index counts from zero, hence metrics[1] for the second test.
  EXPECT_EQ(got[0].rfind("warning: metrics[1]: the test has no name (", 0), 0u) << got[0];
}

}  // namespace
}  // namespace exporter
