#include "exporter/config_loader.h"

#include <malloc.h>

#include "exporter/malloc_tuning.h"
#include "platform/log/log.h"

namespace exporter {

bool LoadConfig(const std::string& path, YamlConfig* config, std::string* error) {
  YAML::Node root;
  std::string err;
  if (!ReadConfigFile(path, &root, &err)) {
    *error = "Unable to load config file: " + err;
    return false;
  }
  if (!DecodeYamlConfig(root, config, &err)) {
    *error = "Error parsing YAML file: " + err;
    return false;
  }
  return true;
}

void LogLoadFailure(const std::string& error) {
  helpers::Logobj().Fatal(error + (error.rfind("Unable", 0) == 0 ? " \n" : "\n"));
}

bool StartupConfig::Load(const std::string& path, std::string* error) {
  loader_ = std::thread([this, path, error] {
    const bool ok = LoadConfig(path, &config_, error);
    std::unique_lock<std::mutex> lock(mu_);
    ok_ = ok;
    loaded_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    config_ = {};  // everything it allocated goes back to its own arena
    TrimThisThreadsArena();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return loaded_; });
  return ok_;
}

void StartupConfig::Release() {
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
