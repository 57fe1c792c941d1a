// Reading the configuration file for a run: the whole file decoded (or why not), start-up's
// fatal entry for a file that cannot be, and start-up's loader thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "exporter/config.h"
#include "platform/result.h"

namespace exporter {

// Reads and decodes the file; errors read "Unable to load config file: ..." or "Error parsing
// YAML file: ...".
platform::Result<YamlConfig> LoadConfig(const std::string& path);

// The fatal entry of a configuration that could not be loaded at start-up.
void LogLoadFailure(const std::string& error);

// The configuration as start-up reads it, on a thread of its own that stays until the checks
// are built. Reading a large file makes many allocations that live only until then (the YAML
// trees); made on that thread they come from its own malloc arena, which no other thread is
// handed while it lives, instead of lying among the checks' long-lived objects in the main
// heap where their pages could not be handed back. Release() frees them and trims.
class StartupConfig {
 public:
  ~StartupConfig() { Release(); }

  platform::Result<void> Load(const std::string& path);

  YamlConfig& config() { return config_; }

  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool loaded_ = false;
  platform::Result<void> outcome_;
  bool released_ = false;
  YamlConfig config_;
  std::thread loader_;
};

}  // namespace exporter
