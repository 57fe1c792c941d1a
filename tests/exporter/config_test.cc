/*
 * Exercises the way from a YAML file to a decoded configuration. LoadYamlSource followed by
 * DebugFromFile serves the command line, while ReadConfigFile followed by DecodeYamlConfig yields
 * the subsystem and the list of tests. The two file readers word their errors differently and
 * differ on repeated keys, so both are pinned here. Decoding returns the configuration and its
 * error side by side: a caller has to look at all_decoded before relying on the fields.
 */
#include "exporter/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "metrics/params.h"
#include "support/temp_dir.h"

namespace exporter {
namespace {

using TempFiles = testing_support::TempDir;

// The reason sits inside two layers of context, each quoting the one within. An empty path gets a
// reason of its own instead of being reported as a file that does not exist.
TEST(LoadYamlSource, WrapsFailuresTwice) {
  TempFiles files;
  EXPECT_EQ(
      LoadYamlSource("").error(),
      "Unable to create input source with context: inner error: \n'Unable to load Yaml file '': "
      "inner error: \n'unable to determine how to load from path ''");
  EXPECT_EQ(
      LoadYamlSource("/nonexistent/x.yaml").error(),
      "Unable to create input source with context: inner error: \n'Unable to load Yaml file "
      "'/nonexistent/x.yaml': inner error: \n'Cannot read from file: '/nonexistent/x.yaml' because "
      "it does not exist.''");
  // An unclosed list does not parse at all; the next file is valid YAML but is refused because its
  // top level is a list and not a mapping.
  EXPECT_FALSE(LoadYamlSource(files.Write("bad.yaml", "a: [\n")));
  EXPECT_FALSE(LoadYamlSource(files.Write("list.yaml", "- a\n- b\n")));
  EXPECT_TRUE(LoadYamlSource(files.Write("ok.yaml", "subsystem: x\n")));
}

TEST(DebugFromFile, OnlyBooleans) {
  struct Case {
    std::string yaml;
    // nullopt both for a file without the key and for a row that fails; the error field tells the
    // two apart.
    std::optional<bool> debug;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"debug: true", true, ""},
      {"debug: false", false, ""},
      {"Debug: true", std::nullopt, ""},  // matched exactly
      {"subsystem: x", std::nullopt, ""},
      {"debug: yes", std::nullopt,
       "Mismatched type for flag 'debug'. Expected 'bool' but actual is 'string'"},
      {"debug: 1", std::nullopt,
       "Mismatched type for flag 'debug'. Expected 'bool' but actual is 'int'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const platform::Result<std::optional<bool>> debug = DebugFromFile(YAML::Load(c.yaml));
    // error() may be read on success too and is then "", so a single row format serves both
    // outcomes.
    EXPECT_EQ(debug.ok(), c.error.empty());
    EXPECT_EQ(debug.error(), c.error);
    // This tests the Result, not the optional inside it: a file without the key is a success whose
    // value is nullopt, and that is compared as well.
    if (debug) {
      EXPECT_EQ(*debug, c.debug);
    }
  }
}

// The text "a: 1" is readable YAML under each name it is given, so the extension alone decides.
// The error quotes the extension without its dot: c.txt gives "txt", and a name without one gives
// "".
TEST(ReadConfigFile, ExtensionRule) {
  TempFiles files;
  EXPECT_TRUE(ReadConfigFile(files.Write("c.yaml", "a: 1")));
  EXPECT_TRUE(ReadConfigFile(files.Write("c.yml", "a: 1")));
  EXPECT_TRUE(ReadConfigFile(files.Write("c.json", "{\"a\": 1}")));
  const platform::Result<YAML::Node> noext = ReadConfigFile(files.Write("noext", "a: 1"));
  EXPECT_FALSE(noext);
  EXPECT_EQ(noext.error(), "Unsupported Config Type \"\"");
  const platform::Result<YAML::Node> txt = ReadConfigFile(files.Write("c.txt", "a: 1"));
  EXPECT_FALSE(txt);
  EXPECT_EQ(txt.error(), "Unsupported Config Type \"txt\"");
}

// Keys of the file and of a test match in any letter case, and scalars cross kinds: the quoted
// "60" becomes the number 60 and the bare 5 becomes the name "5".
TEST(DecodeYamlConfig, KeysWithoutCaseAndWeakScalars) {
  const DecodedConfig decoded = DecodeYamlConfig(YAML::Load(R"(
SubSystem: recorders
Metrics:
  - Name: web-up
    DESCRIPTION: nginx
    freq: "60"
    type: process_check
    params: {processName: nginx}
  - name: 5
    freq: 30
    type: process_count
)"));
  ASSERT_TRUE(decoded.all_decoded) << decoded.all_decoded.error();
  const YamlConfig& cfg = decoded.config;
  EXPECT_EQ(cfg.Subsystem, "recorders");
  ASSERT_EQ(cfg.Tests.size(), 2u);
  EXPECT_EQ(cfg.Tests[0].Name, "web-up");
  EXPECT_EQ(cfg.Tests[0].Description, "nginx");
  EXPECT_EQ(cfg.Tests[0].Freq, 60);
  EXPECT_EQ(cfg.Tests[0].Params["processName"].Scalar(), "nginx");
  EXPECT_EQ(cfg.Tests[1].Name, "5");
  // A test without params may hold an undefined node or a null one; code reading Params has to
  // accept both.
  EXPECT_TRUE(!cfg.Tests[1].Params.IsDefined() || cfg.Tests[1].Params.IsNull());
}

// Scalars of another kind convert by their value, as the configuration reader's weak decoder
// converts them.
TEST(DecodeYamlConfig, WeakConversionsGoByValue) {
  // An unquoted number is read first and then written out, so the name 0x10 becomes "16", while
  // the quoted "0x10" is already text and stays. A quoted freq is parsed by its prefix: "0x3c" is
  // 3*16+12 = 60 and "060" is octal, 6*8 = 48. Fractions are cut toward zero, 2.9 to 2 and -2.9 to
  // -2. Null and empty text give "" and 0.
  struct Case {
    std::string test;
    std::string name;
    int64_t freq;
  };
  const std::vector<Case> cases = {
      {"{name: 0x10, freq: 0x3c}", "16", 60},
      {"{name: 1.50, freq: 2.9}", "1.5", 2},
      {"{name: 1e3, freq: -2.9}", "1000", -2},
      {"{name: true, freq: true}", "1", 1},
      {"{name: False, freq: false}", "0", 0},
      {"{name: 1_000, freq: \"0x3c\"}", "1000", 60},
      {"{name: \"0x10\", freq: \"060\"}", "0x10", 48},
      {"{name: '', freq: ''}", "", 0},
      {"{name: ~, freq: ~}", "", 0},
      {"{name: .inf, freq: 1e18}", "+Inf", 1000000000000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    const DecodedConfig decoded = DecodeYamlConfig(YAML::Load("metrics: [" + c.test + "]"));
    ASSERT_TRUE(decoded.all_decoded) << decoded.all_decoded.error();
    EXPECT_EQ(decoded.config.Tests.at(0).Name, c.name);
    EXPECT_EQ(decoded.config.Tests.at(0).Freq, c.freq);
  }
}

// The error text of a file that does not decode; "" when it does.
std::string DecodeError(const std::string& yaml) {
  return DecodeYamlConfig(YAML::Load(yaml)).all_decoded.error();
}

TEST(DecodeYamlConfig, UnconvertibleValuesFail) {
  EXPECT_EQ(
      DecodeError("metrics:\n  - name: a\n    freq: soon\n"),
      "1 error(s) decoding:\n\n* cannot parse 'metrics[0].freq' as int: strconv.ParseInt: parsing "
      "\"soon\": invalid syntax");
  // 1e19 is a proper number but lies above the largest int64, about 9.22e18, so the reason is the
  // range and not the syntax. 1e18 in the table above still fits.
  EXPECT_EQ(DecodeError("metrics: [{freq: 1e19}]"),
            "1 error(s) decoding:\n\n* cannot parse 'metrics[0].freq' as int: strconv.ParseInt: "
            "parsing \"1e19\": value out of range");
  // 0x8000000000000000 is 2^63, one more than an int64 holds, and .nan has no integer value. The
  // last two rows put a scalar where a list belongs and a list where a scalar belongs. Just the
  // failure is required here, not its wording.
  for (const std::string yaml : {"metrics: [{freq: 0x8000000000000000}]", "metrics: [{freq: .nan}]",
                                 "metrics: 5", "subsystem: [a]"}) {
    SCOPED_TRACE(yaml);
    EXPECT_FALSE(DecodeYamlConfig(YAML::Load(yaml)).all_decoded);
  }
  // The tests are kept, each with the fields that decoded.
  const DecodedConfig partial =
      DecodeYamlConfig(YAML::Load("metrics:\n  - {name: a, freq: soon}\n  - {name: b, freq: 5}\n"));
  // A bad field does not end the decoding: the first test keeps its name and has freq 0, and the
  // second is decoded in full. A freq of 0 can therefore mean a failed conversion, which
  // all_decoded alone reveals.
  EXPECT_FALSE(partial.all_decoded);
  ASSERT_EQ(partial.config.Tests.size(), 2u);
  EXPECT_EQ(partial.config.Tests[0].Name, "a");
  EXPECT_EQ(partial.config.Tests[0].Freq, 0);
  EXPECT_EQ(partial.config.Tests[1].Freq, 5);
}

// Operators keep shared settings under an anchor and merge them into each test.
TEST(ReadConfigFile, MergeKeysFillTestsAndParams) {
  TempFiles files;
  // Anchors have to stand before the aliases that use them. The helper keys _defaults and _web are
  // left over at the top level and must not count as decoding errors. The merge is tried at three
  // depths: the top level, a test and its params.
  const std::string path = files.Write("merge.yaml", R"(
_defaults: &defaults
  freq: 60
  type: process_check
_web: &web
  component: web
  processName: nginx
<<: {subsystem: recorders}
metrics:
  - <<: *defaults
    name: web-up
    params:
      <<: *web
  - <<: *defaults
    name: php-up
    freq: 0x1e
    params: {<<: *web, processName: php-fpm}
)");
  const platform::Result<YAML::Node> root = ReadConfigFile(path);
  ASSERT_TRUE(root) << root.error();
  const DecodedConfig decoded = DecodeYamlConfig(*root);
  ASSERT_TRUE(decoded.all_decoded) << decoded.all_decoded.error();
  const YamlConfig& cfg = decoded.config;
  EXPECT_EQ(cfg.Subsystem, "recorders");
  ASSERT_EQ(cfg.Tests.size(), 2u);
  EXPECT_EQ(cfg.Tests[0].Type, "process_check");
  EXPECT_EQ(cfg.Tests[0].Freq, 60);
  EXPECT_EQ(metrics::DefaultText(cfg.Tests[0].Params), "map[component:web processName:nginx]");
  // A test's own key wins over the merged one: 0x1e is 30 and replaces the 60 from the defaults.
  // In the same way php-fpm replaces nginx below, while component still comes from the anchor.
  EXPECT_EQ(cfg.Tests[1].Freq, 30);
  EXPECT_EQ(metrics::DefaultText(cfg.Tests[1].Params), "map[component:web processName:php-fpm]");

  // The command line's reader sees the merged top level too.
  const std::string debug = files.Write("debug.yaml", "_d: &d {debug: true}\n<<: *d\n");
  const platform::Result<YAML::Node> source = LoadYamlSource(debug);
  ASSERT_TRUE(source) << source.error();
  const platform::Result<std::optional<bool>> debug_flag = DebugFromFile(*source);
  ASSERT_TRUE(debug_flag) << debug_flag.error();
  // The value is itself an optional, so this comparison also fails if the merged key was not seen
  // and nullopt came back.
  EXPECT_EQ(*debug_flag, true);
}

TEST(ReadConfigFile, ReadErrorsNameTheOsReason) {
  TempFiles files;
  // Written as a file just to obtain a path ending in .yaml, then replaced by a directory of the
  // same name. The extension is thus accepted and the failure comes from the reading itself.
  const std::string dir = files.Write("x.yaml", "");
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  EXPECT_EQ(ReadConfigFile(dir).error(), "read " + dir + ": is a directory");
  EXPECT_EQ(
      LoadYamlSource(dir).error(),
      "Unable to create input source with context: inner error: \n'Unable to load Yaml file '" +
          dir + "': inner error: \n'read " + dir + ": is a directory''");
  const std::string dup = files.Write("dup.yaml", "subsystem: a\nsubsystem: b\n");
  // The command line's reader accepts a repeated key, but ReadConfigFile refuses the same file and
  // names both places, counting lines from 1.
  EXPECT_TRUE(LoadYamlSource(dup));
  EXPECT_EQ(ReadConfigFile(dup).error(),
            "While parsing config: yaml: unmarshal errors:\n  line 2: mapping key \"subsystem\" "
            "already defined at line 1");
}

// Unlike freq, which cuts 2.9 to 2, a timeout with a fraction is an error; 30.0 passes because its
// value is whole.
TEST(DecodeYamlConfig, TimeoutIsAWholeNumberOfSecondsBesideFreq) {
  struct Case {
    std::string value;
    std::optional<int64_t> timeout;  // nullopt: a decoding error naming the value
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"30", 30},
      {"\"30\"", 30},
      {"30.0", 30},
      {"-3", -3},  // decodes; start-up refuses it with its own message
      {"2.5", std::nullopt},
      {"soon", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // An empty value leaves the key out altogether, which must decode to 0. The odd spelling
    // TimeOut shows that the key matches in any case, while the error still calls it timeout.
    const std::string text = "metrics:\n  - {name: a, freq: 60" +
                             (c.value.empty() ? "" : ", TimeOut: " + c.value) + "}\n";
    const DecodedConfig decoded = DecodeYamlConfig(YAML::Load(text));
    const std::string& err = decoded.all_decoded.error();
    ASSERT_EQ(decoded.all_decoded.ok(), c.timeout.has_value()) << err;
    if (decoded.all_decoded) {
      EXPECT_EQ(decoded.config.Tests[0].Timeout, *c.timeout);
      EXPECT_EQ(decoded.config.Tests[0].Freq, 60);
    } else {
      EXPECT_NE(err.find("'metrics[0].timeout' must be a whole number of seconds"),
                std::string::npos)
          << err;
    }
  }
}

}  // namespace
}  // namespace exporter
