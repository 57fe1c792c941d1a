// Reading the configuration file: the YAML source the command line takes `debug` from, and the
// configuration reader that yields the tests.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "platform/result.h"

namespace exporter {

struct YamlConfig {
  std::string Subsystem;
  std::vector<metrics::Test> Tests;
};

// Loads the file as a YAML mapping for the command-line layer; errors are the doubly wrapped
// text the command line prints.
platform::Result<YAML::Node> LoadYamlSource(const std::string& path);

// The file's top-level "debug" key: nullopt when absent; an error when it is not a boolean.
platform::Result<std::optional<bool>> DebugFromFile(const YAML::Node& root);

// Reads the file the way the configuration reader does: its extension must name a known type.
platform::Result<YAML::Node> ReadConfigFile(const std::string& path);

// What decoding the whole file yields: every test, even one with fields that did not decode.
// Those keep their zero value and are named in all_decoded's error ("N error(s) decoding: ...");
// --check-config still checks the tests of such a file, everyone else refuses it.
struct DecodedConfig {
  YamlConfig config;
  platform::Result<void> all_decoded;
};

// Keys match without regard to case and scalars convert between kinds where the text allows
// ("60" is a valid freq).
DecodedConfig DecodeYamlConfig(const YAML::Node& root);

}  // namespace exporter
