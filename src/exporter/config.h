// Reading the configuration file: the YAML source the command line takes `debug` from, and the
// configuration reader that yields the tests.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace exporter {

struct YamlConfig {
  std::string Subsystem;
  std::vector<metrics::Test> Tests;
};

// Loads the file as a YAML mapping for the command-line layer. On failure returns false and
// sets error to the doubly wrapped text the command line prints.
bool LoadYamlSource(const std::string& path, YAML::Node* out, std::string* error);

// The file's top-level "debug" key: nullopt when absent; error set when it is not a boolean.
std::optional<bool> DebugFromFile(const YAML::Node& root, std::string* error);

// Reads the file the way the configuration reader does: its extension must name a known type.
bool ReadConfigFile(const std::string& path, YAML::Node* out, std::string* error);

// Decodes the whole file; keys match without regard to case and scalars convert between kinds
// where the text allows ("60" is a valid freq).
bool DecodeYamlConfig(const YAML::Node& root, YamlConfig* out, std::string* error);

}  // namespace exporter
