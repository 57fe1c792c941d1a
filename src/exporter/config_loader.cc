/*
 * Reads and decodes the YAML configuration, and keeps start-up's copy on a loader thread between
 * Load and Release. Load returns once that thread has stored a configuration or an error. The
 * thread then sleeps until Release wakes it, drops the configuration and ends. The flags loaded_
 * and released_, both under mu_, pass control between the two sides.
 */
#include "exporter/config_loader.h"

#include <malloc.h>

#include "exporter/malloc_tuning.h"
#include "platform/log/log.h"

namespace exporter {

platform::Result<YamlConfig> LoadConfig(const std::string& path) {
  const platform::Result<YAML::Node> root = ReadConfigFile(path);
  if (!root) return platform::Error{"Unable to load config file: " + root.error()};
  DecodedConfig decoded = DecodeYamlConfig(*root);
  if (!decoded.all_decoded) {
    return platform::Error{"Error parsing YAML file: " + decoded.all_decoded.error()};
  }
  return std::move(decoded.config);
}

void LogLoadFailure(const std::string& error) {
  helpers::Logobj().Fatal(error + (error.rfind("Unable", 0) == 0 ? " \n" : "\n"));
}

platform::Result<void> StartupConfig::Load(const std::string& path) {
  loader_ = std::thread([this, path] {
    platform::Result<YamlConfig> loaded = LoadConfig(path);
    std::unique_lock<std::mutex> lock(mu_);
    if (loaded) {
      config_ = std::move(loaded).value();
    } else {
      outcome_ = platform::Error{loaded.error()};
    }
    loaded_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    config_ = {};  // everything it allocated goes back to its own arena
    TrimThisThreadsArena();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return loaded_; });
  return outcome_;
}

void StartupConfig::Release() {
  // After an earlier Release, or without a Load, there is no thread to join, so the destructor may
  // follow an explicit call.
  if (!loader_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
  loader_.join();
  ::malloc_trim(0);
}

}  // namespace exporter
