// A corpus of broken configuration files against the real binary: each one ends with its one
// fatal entry and exit status 1, or starts serving where the start-up rules say it does; never a
// crash, a hang or a second fatal entry. --check-config agrees with start-up on every file of the
// same table. The files are in tests/e2e/bad_configs; the large, deep and unreadable ones are
// made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/process/command_runner.h"
#include "support/e2e_sandbox.h"

namespace {

namespace fs = std::filesystem;

const std::string kCorpus = KORRIN_SOURCE_DIR "/tests/e2e/bad_configs/";

// File -> text the message of its fatal entry holds.
const std::map<std::string, std::string> kFatal = {
    // Not YAML: the command line's reader refuses it first.
    {"unclosed_flow.yaml", "inner error: \\n'yaml: end of map flow not found"},
    {"bad_indent.yaml", "inner error: \\n'yaml: end of sequence not found"},
    {"tab_indent.yaml", "inner error: \\n'yaml: illegal block entry"},
    {"unknown_anchor.yaml", "inner error: \\n'yaml: the referenced anchor is not defined"},
    {"self_alias.yaml", "inner error: \\n'yaml: anchor 'a' value contains itself''"},
    {"alias_bomb.yaml", "inner error: \\n'yaml: document contains excessive aliasing''"},
    {"merge_alias_bomb.yaml", "inner error: \\n'yaml: document contains excessive aliasing''"},
    {"merge_scalar.yaml", "'yaml: map merge requires map or sequence of maps as the value''"},
    {"top_list.yaml", "cannot unmarshal []interface {} into map[interface {}]interface {}"},
    {"top_scalar.yaml", "cannot unmarshal string into map[interface {}]interface {}"},
    {"debug_list.yaml",
     "Mismatched type for flag 'debug'. Expected 'bool' but actual is '[]interface {}'"},
    // The configuration reader refuses a key given twice, at any level.
    {"duplicate_top_key.yaml",
     "Unable to load config file: While parsing config: yaml: unmarshal errors:\\n  line 3: "
     "mapping key \\\"subsystem\\\" already defined at line 1 \\n"},
    {"duplicate_param_key.yaml",
     "line 7: mapping key \\\"processName\\\" already defined at line 6 \\n"},
    // Wrong types at every level.
    {"metrics_scalar.yaml",
     "Error parsing YAML file: 1 error(s) decoding:\\n\\n* 'metrics': "
     "source data must be an array or slice, got int\\n"},
    {"metrics_map.yaml", "'metrics': source data must be an array or slice, got map"},
    {"test_scalar.yaml", "* 'metrics[0]' expected a map, got 'int'\\n"},
    {"name_list.yaml",
     "* 'metrics[0].name' expected type 'string', got unconvertible type "
     "'[]interface {}', value: '[a b]'\\n"},
    {"type_map.yaml", "* 'metrics[0].type' expected type 'string', got unconvertible type"},
    {"subsystem_map.yaml", "* 'subsystem' expected type 'string', got unconvertible type"},
    {"freq_text.yaml",
     "cannot parse 'metrics[0].freq' as int: strconv.ParseInt: parsing "
     "\\\"soon\\\": invalid syntax"},
    // Numbers that cannot be a period.
    {"freq_huge.yaml", "cannot parse 'metrics[0].freq' as int"},
    {"freq_1e300.yaml", "cannot parse 'metrics[0].freq' as int"},
    {"freq_inf.yaml", "cannot parse 'metrics[0].freq' as int"},
    {"freq_max_int64.yaml", "Invalid test frequency"},
    {"freq_negative.yaml", "Invalid test frequency"},
    {"unknown_type.yaml", "This test type is unknown"},
    // A check whose client cannot be built.
    {"kube_missing_kubeconfig.yaml",
     "stat /nonexistent/korrin-kubeconfig: no such file or directory"},
};

// Files that start: nothing in them is fatal.
const std::set<std::string> kStarts = {"empty.yaml", "comments_only.yaml", "metrics_null.yaml",
                                       "unknown_keys.yaml", "merge_keys.yaml"};

class BadConfig : public testing_support::E2ESandbox {
 protected:
  static bool IsRoot() { return ::geteuid() == 0; }

  // Runs the binary (bounded in time) with standard output and error kept in files. Inside a
  // private mount and network namespace, when it can, so no syslog socket answers and fatal
  // entries land on standard error, and a started exporter has its own port 2112.
  int Run(const std::string& args, const std::string& prefix = "") {
    if (!CanUnshare()) return RunBinary(args, prefix).exit_status;
    return RunInNamespace(
               {.args = args, .prefix = prefix, .foreground = true, .timeout_seconds = 120})
        .exit_status;
  }

  // Exit status 1, one fatal entry holding `fatal`, no crash text.
  void ExpectFatal(const std::string& args, const std::string& fatal,
                   const std::string& prefix = "") {
    EXPECT_EQ(Run(args, prefix), 1);
    const std::string err = Read("stderr");
    size_t fatals = 0;
    for (size_t at = err.find("level=fatal"); at != std::string::npos;
         at = err.find("level=fatal", at + 1)) {
      ++fatals;
    }
    EXPECT_EQ(fatals, 1u) << err.substr(0, 2000);
    const size_t entry = err.find("level=fatal msg=");
    ASSERT_NE(entry, std::string::npos);
    EXPECT_NE(err.find(fatal, entry), std::string::npos) << err.substr(0, 2000);
    EXPECT_EQ(err.find("terminate called"), std::string::npos);
  }
};

TEST_F(BadConfig, EveryCorpusFileHasAnExpectedOutcome) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename();
    ++files;
    EXPECT_TRUE(kFatal.count(name) + kStarts.count(name) == 1) << name;
  }
  EXPECT_EQ(files, kFatal.size() + kStarts.size());
}

TEST_F(BadConfig, FatalFilesEndWithTheirEntryAndStatus1) {
  for (const auto& [file, fatal] : kFatal) {
    SCOPED_TRACE(file);
    ExpectFatal("-c " + kCorpus + file, fatal);
  }
}

// What start-up refuses, --check-config reports (status 1, the same entry among its problems);
// what start-up serves has no fatal problem there.
TEST_F(BadConfig, CheckConfigAgreesWithStartUp) {
  for (const auto& [file, fatal] : kFatal) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Run("--check-config -c " + kCorpus + file), 1);
    const std::string err = Read("stderr");
    const size_t entry = err.find("level=fatal msg=");
    ASSERT_NE(entry, std::string::npos) << err.substr(0, 2000);
    EXPECT_NE(err.find(fatal, entry), std::string::npos) << err.substr(0, 2000);
    EXPECT_EQ(Read("stdout").find("configuration OK"), std::string::npos);
  }
  // Nothing fatal in them; params that did not decode (start-up logs them and runs on) are the
  // only problems check-config may add.
  for (const std::string& file : kStarts) {
    SCOPED_TRACE(file);
    const int status = Run("--check-config -c " + kCorpus + file);
    const std::string err = Read("stderr");
    EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
    if (err.find("level=error msg=\"Error decoding ") != std::string::npos) {
      EXPECT_EQ(status, 1);
    } else {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(Read("stdout").rfind("configuration OK: ", 0), 0u) << Read("stdout");
    }
  }
}

TEST_F(BadConfig, ReadErrorsNameTheOsReason) {
  const std::string dir = dir_ + "/configs.yaml";
  fs::create_directory(dir);
  ExpectFatal("-c " + dir, "inner error: \\n'read " + dir + ": is a directory''");

  const std::string locked = dir_ + "/locked.yaml";
  std::ofstream(locked) << "metrics: []\n";
  ::chmod(locked.c_str(), 0);
  // root reads any file: the unreadable case runs as an unprivileged user.
  const std::string as_nobody =
      IsRoot() ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
  ExpectFatal("-c " + locked, "inner error: \\n'open " + locked + ": permission denied''",
              as_nobody);
}

TEST_F(BadConfig, DeepNestingIsRefusedBeforeItExhaustsTheStack) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"flow.yaml", "metrics: " + std::string(100000, '[') + "\n"},
      {"dashes.yaml",
       [] {
         std::string s = "metrics:\n  ";
         for (int i = 0; i < 100000; ++i) s += "- ";
         return s + "x\n";
       }()},
      {"maps.yaml",
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return s;
       }()},
  };
  for (const auto& [name, text] : docs) {
    SCOPED_TRACE(name);
    std::ofstream(dir_ + "/" + name) << text;
    ExpectFatal("-c " + dir_ + "/" + name, "inner error: \\n'yaml: exceeded max depth");
  }
}

TEST_F(BadConfig, FiftyMegabyteFileIsReadWhole) {
  // 50 MB of padding values, then a test whose type is unknown: reaching that entry shows the
  // whole file was read and decoded.
  const std::string path = dir_ + "/big.yaml";
  {
    std::ofstream out(path);
    out << "_padding:\n";
    const std::string item = "  - " + std::string(1020, 'x') + "\n";
    for (int i = 0; i < 50 * 1024; ++i) out << item;
    out << "metrics:\n  - {name: last, type: no_such_check, freq: 60}\n";
  }
  EXPECT_GE(fs::file_size(path), 50u << 20);
  ExpectFatal("-c " + path, "This test type is unknown\" description= frequency=60 name=last");
}

TEST_F(BadConfig, GoFlagFormsReachTheFile) {
  const std::string file = kCorpus + "unknown_type.yaml";
  for (const std::string& args : {"-config " + file, "--config=" + file, "-c=" + file,
                                  "-c /nonexistent.yaml --config " + file}) {
    SCOPED_TRACE(args);
    ExpectFatal(args, "This test type is unknown");
  }
  ExpectFatal("-cfoo", "flag provided but not defined: -cfoo");
  EXPECT_NE(Read("stdout").find("Incorrect Usage. flag provided but not defined: -cfoo"),
            std::string::npos);
}

TEST_F(BadConfig, StartingFilesServe) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root and unshare for a private port 2112";
  for (const std::string& file : kStarts) {
    SCOPED_TRACE(file);
    fs::remove(dir_ + "/scrape.txt");
    RunInNamespace({.args = "-c '" + kCorpus + file + "'", .ready = "wait_for process_open_fds"});
    EXPECT_NE(Read("scrape.txt").find("process_open_fds"), std::string::npos) << Read("stderr");
    const std::string err = Read("stderr");
    EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
    if (file == "merge_keys.yaml") {
      // Tests built from anchors and merge keys get the merged settings and params.
      EXPECT_NE(err.find("msg=\"Creating Test\" description= frequency=3600 name=php-up "
                         "params=\"map[component:web processName:korrin-no-such-php]\" "
                         "type=process_check"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("msg=\"Initialising backend\" metric=process_up subsystem=corpus"),
                std::string::npos);
    }
  }
}

}  // namespace
