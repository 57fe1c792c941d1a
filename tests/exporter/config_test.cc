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

TEST(LoadYamlSource, WrapsFailuresTwice) {
  TempFiles files;
  YAML::Node root;
  std::string err;
  EXPECT_FALSE(LoadYamlSource("", &root, &err));
  EXPECT_EQ(
      err,
      "Unable to create input source with context: inner error: \n'Unable to load Yaml file '': "
      "inner error: \n'unable to determine how to load from path ''");
  EXPECT_FALSE(LoadYamlSource("/nonexistent/x.yaml", &root, &err));
  EXPECT_EQ(
      err,
      "Unable to create input source with context: inner error: \n'Unable to load Yaml file "
      "'/nonexistent/x.yaml': inner error: \n'Cannot read from file: '/nonexistent/x.yaml' because "
      "it does not exist.''");
  EXPECT_FALSE(LoadYamlSource(files.Write("bad.yaml", "a: [\n"), &root, &err));
  EXPECT_FALSE(LoadYamlSource(files.Write("list.yaml", "- a\n- b\n"), &root, &err));
  EXPECT_TRUE(LoadYamlSource(files.Write("ok.yaml", "subsystem: x\n"), &root, &err));
}

TEST(DebugFromFile, OnlyBooleans) {
  std::string err;
  EXPECT_EQ(DebugFromFile(YAML::Load("debug: true"), &err), true);
  EXPECT_EQ(DebugFromFile(YAML::Load("debug: false"), &err), false);
  EXPECT_EQ(DebugFromFile(YAML::Load("Debug: true"), &err), std::nullopt);  // matched exactly
  EXPECT_EQ(DebugFromFile(YAML::Load("subsystem: x"), &err), std::nullopt);
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(DebugFromFile(YAML::Load("debug: yes"), &err), std::nullopt);
  EXPECT_EQ(err, "Mismatched type for flag 'debug'. Expected 'bool' but actual is 'string'");
  err.clear();
  DebugFromFile(YAML::Load("debug: 1"), &err);
  EXPECT_EQ(err, "Mismatched type for flag 'debug'. Expected 'bool' but actual is 'int'");
}

TEST(ReadConfigFile, ExtensionRule) {
  TempFiles files;
  YAML::Node root;
  std::string err;
  EXPECT_TRUE(ReadConfigFile(files.Write("c.yaml", "a: 1"), &root, &err));
  EXPECT_TRUE(ReadConfigFile(files.Write("c.yml", "a: 1"), &root, &err));
  EXPECT_TRUE(ReadConfigFile(files.Write("c.json", "{\"a\": 1}"), &root, &err));
  EXPECT_FALSE(ReadConfigFile(files.Write("noext", "a: 1"), &root, &err));
  EXPECT_EQ(err, "Unsupported Config Type \"\"");
  EXPECT_FALSE(ReadConfigFile(files.Write("c.txt", "a: 1"), &root, &err));
  EXPECT_EQ(err, "Unsupported Config Type \"txt\"");
}

TEST(DecodeYamlConfig, KeysWithoutCaseAndWeakScalars) {
  YamlConfig cfg;
  std::string err;
  ASSERT_TRUE(DecodeYamlConfig(YAML::Load(R"(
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
)"),
                               &cfg, &err))
      << err;
  EXPECT_EQ(cfg.Subsystem, "recorders");
  ASSERT_EQ(cfg.Tests.size(), 2u);
  EXPECT_EQ(cfg.Tests[0].Name, "web-up");
  EXPECT_EQ(cfg.Tests[0].Description, "nginx");
  EXPECT_EQ(cfg.Tests[0].Freq, 60);
  EXPECT_EQ(cfg.Tests[0].Params["processName"].Scalar(), "nginx");
  EXPECT_EQ(cfg.Tests[1].Name, "5");
  EXPECT_TRUE(!cfg.Tests[1].Params.IsDefined() || cfg.Tests[1].Params.IsNull());
}

// Scalars of another kind convert by their value, as the configuration reader's weak decoder
// converts them.
TEST(DecodeYamlConfig, WeakConversionsGoByValue) {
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
    YamlConfig cfg;
    std::string err;
    ASSERT_TRUE(DecodeYamlConfig(YAML::Load("metrics: [" + c.test + "]"), &cfg, &err)) << err;
    EXPECT_EQ(cfg.Tests.at(0).Name, c.name);
    EXPECT_EQ(cfg.Tests.at(0).Freq, c.freq);
  }
}

TEST(DecodeYamlConfig, UnconvertibleValuesFail) {
  YamlConfig cfg;
  std::string err;
  EXPECT_FALSE(DecodeYamlConfig(YAML::Load("metrics:\n  - name: a\n    freq: soon\n"), &cfg, &err));
  EXPECT_EQ(
      err,
      "1 error(s) decoding:\n\n* cannot parse 'metrics[0].freq' as int: strconv.ParseInt: parsing "
      "\"soon\": invalid syntax");
  EXPECT_FALSE(DecodeYamlConfig(YAML::Load("metrics: [{freq: 1e19}]"), &cfg, &err));
  EXPECT_EQ(err,
            "1 error(s) decoding:\n\n* cannot parse 'metrics[0].freq' as int: strconv.ParseInt: "
            "parsing \"1e19\": value out of range");
  EXPECT_FALSE(DecodeYamlConfig(YAML::Load("metrics: [{freq: 0x8000000000000000}]"), &cfg, &err));
  EXPECT_FALSE(DecodeYamlConfig(YAML::Load("metrics: [{freq: .nan}]"), &cfg, &err));
  EXPECT_FALSE(DecodeYamlConfig(YAML::Load("metrics: 5"), &cfg, &err));
  EXPECT_FALSE(DecodeYamlConfig(YAML::Load("subsystem: [a]"), &cfg, &err));
}

// Operators keep shared settings under an anchor and merge them into each test.
TEST(ReadConfigFile, MergeKeysFillTestsAndParams) {
  TempFiles files;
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
  YAML::Node root;
  std::string err;
  ASSERT_TRUE(ReadConfigFile(path, &root, &err)) << err;
  YamlConfig cfg;
  ASSERT_TRUE(DecodeYamlConfig(root, &cfg, &err)) << err;
  EXPECT_EQ(cfg.Subsystem, "recorders");
  ASSERT_EQ(cfg.Tests.size(), 2u);
  EXPECT_EQ(cfg.Tests[0].Type, "process_check");
  EXPECT_EQ(cfg.Tests[0].Freq, 60);
  EXPECT_EQ(metrics::DefaultText(cfg.Tests[0].Params), "map[component:web processName:nginx]");
  EXPECT_EQ(cfg.Tests[1].Freq, 30);
  EXPECT_EQ(metrics::DefaultText(cfg.Tests[1].Params), "map[component:web processName:php-fpm]");

  // The command line's reader sees the merged top level too.
  const std::string debug = files.Write("debug.yaml", "_d: &d {debug: true}\n<<: *d\n");
  ASSERT_TRUE(LoadYamlSource(debug, &root, &err)) << err;
  EXPECT_EQ(DebugFromFile(root, &err), true);
}

TEST(ReadConfigFile, ReadErrorsNameTheOsReason) {
  TempFiles files;
  const std::string dir = files.Write("x.yaml", "");
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  YAML::Node root;
  std::string err;
  EXPECT_FALSE(ReadConfigFile(dir, &root, &err));
  EXPECT_EQ(err, "read " + dir + ": is a directory");
  EXPECT_FALSE(LoadYamlSource(dir, &root, &err));
  EXPECT_EQ(
      err,
      "Unable to create input source with context: inner error: \n'Unable to load Yaml file '" +
          dir + "': inner error: \n'read " + dir + ": is a directory''");
  const std::string dup = files.Write("dup.yaml", "subsystem: a\nsubsystem: b\n");
  EXPECT_TRUE(LoadYamlSource(dup, &root, &err));
  EXPECT_FALSE(ReadConfigFile(dup, &root, &err));
  EXPECT_EQ(err,
            "While parsing config: yaml: unmarshal errors:\n  line 2: mapping key \"subsystem\" "
            "already defined at line 1");
}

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
    YamlConfig cfg;
    std::string err;
    const std::string text = "metrics:\n  - {name: a, freq: 60" +
                             (c.value.empty() ? "" : ", TimeOut: " + c.value) + "}\n";
    const bool ok = DecodeYamlConfig(YAML::Load(text), &cfg, &err);
    ASSERT_EQ(ok, c.timeout.has_value()) << err;
    if (ok) {
      EXPECT_EQ(cfg.Tests[0].Timeout, *c.timeout);
      EXPECT_EQ(cfg.Tests[0].Freq, 60);
    } else {
      EXPECT_NE(err.find("'metrics[0].timeout' must be a whole number of seconds"),
                std::string::npos)
          << err;
    }
  }
}

}  // namespace
}  // namespace exporter
