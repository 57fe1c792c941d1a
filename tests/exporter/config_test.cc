#include "exporter/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace exporter {
namespace {

class TempFiles {
 public:
  TempFiles() {
    char tmpl[] = "/tmp/korrin-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempFiles() { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string dir_;
};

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

TEST(DecodeYamlConfig, UnconvertibleValuesFail) {
  YamlConfig cfg;
  std::string err;
  EXPECT_FALSE(DecodeYamlConfig(YAML::Load("metrics:\n  - name: a\n    freq: soon\n"), &cfg, &err));
  EXPECT_EQ(
      err,
      "1 error(s) decoding:\n\n* cannot parse 'metrics[0].freq' as int: strconv.ParseInt: parsing "
      "\"soon\": invalid syntax");
  EXPECT_FALSE(DecodeYamlConfig(YAML::Load("metrics: 5"), &cfg, &err));
  EXPECT_FALSE(DecodeYamlConfig(YAML::Load("subsystem: [a]"), &cfg, &err));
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
