/*
 * Works out the region, profile, CA bundle and service endpoint for AWS calls from environment
 * variables and two INI files. LoadDefaultConfig has ParseIni split the config file and then the
 * credentials file into sections, merges these by profile name and copies the chosen profile out;
 * region and CA bundle then fall back to its settings. ResolveEndpoint needs no loaded config,
 * just a region and the environment. Nothing is kept between calls.
 */
#include "platform/aws/config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/text/textutil.h"

namespace helpers::aws {

namespace {

// The file's text, or nothing when it cannot be read (an absent file is no error).
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string HomeFile(const char* variable, const char* under_home) {
  std::string path = Env(variable);
  if (path.empty()) {
    const std::string home = Env("HOME");
    if (home.empty()) return "";
    path = home + "/" + under_home;
  } else if (path.starts_with("~/")) {
    path = Env("HOME") + path.substr(1);
  }
  return path;
}

// The section a header line names, or nothing when the config file's header names no profile.
std::optional<std::string> SectionName(std::string_view header, bool config_file) {
  std::string name = platform::TrimSpace(header);
  if (!config_file) return name;
  if (name == "default") return name;
  // The size test must come before name[7] is read. "profile dev" passes and gives "dev", while
  // "profiles" has no space at index 7 and names nothing.
  if (name.starts_with("profile") && name.size() > 7 &&
      std::isspace(static_cast<unsigned char>(name[7]))) {
    return platform::TrimSpace(std::string_view(name).substr(7));
  }
  return std::nullopt;  // sso-session and other sections
}

}  // namespace

std::string Env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only after start
  return v == nullptr ? "" : v;
}

IniSections ParseIni(std::string_view text, bool config_file) {
  IniSections out;
  // Points into out; std::map does not move its nodes, so it stays valid while later sections are
  // added. Null means the lines belong to no wanted section and are dropped.
  std::map<std::string, std::string>* current = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    const std::string line = platform::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      current = nullptr;
      if (close == std::string::npos) continue;
      // For "[dev]" close is 4 and the 3 characters after the bracket are taken. A section that
      // appears twice reuses its map, so later keys overwrite earlier ones.
      const auto name = SectionName(std::string_view(line).substr(1, close - 1), config_file);
      // "[profile default]" and "[default]" both name the default profile.
      if (name) current = &out[*name];
      continue;
    }
    if (current == nullptr) continue;
    // Looks at raw because line has lost its indentation; raw cannot be empty here, since line was
    // not.
    if (std::isspace(static_cast<unsigned char>(raw.front()))) continue;  // nested setting
    // The first "=" splits, so a value may contain more of them: "a = b=c" stores "b=c" under "a".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    (*current)[platform::AsciiLower(platform::TrimSpace(std::string_view(line).substr(0, eq)))] =
        platform::TrimSpace(std::string_view(line).substr(eq + 1));
  }
  return out;
}

std::string Profile::Get(const std::string& key) const {
  // ParseIni lower-cased the keys, so key must be lower case to match.
  const auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

platform::Result<Config> LoadDefaultConfig(const std::string& region) {
  Config config;
  std::string named = Env("AWS_PROFILE");
  if (named.empty()) named = Env("AWS_DEFAULT_PROFILE");
  // The config file first: the credentials file's keys win.
  for (const bool config_file : {true, false}) {
    const std::string path = config_file
                                 ? HomeFile("AWS_CONFIG_FILE", ".aws/config")
                                 : HomeFile("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
    if (path.empty()) continue;
    const auto text = ReadWhole(path);
    if (!text) continue;
    for (const auto& [name, values] : ParseIni(*text, config_file)) {
      Profile& p = config.profiles[name];
      p.name = name;
      p.found = true;
      // Merged key by key: a region from the config file survives when the credentials file holds
      // just the access keys of that profile.
      for (const auto& [k, v] : values) p.values[k] = v;
    }
  }
  const std::string chosen = named.empty() ? "default" : named;
  if (const auto it = config.profiles.find(chosen); it != config.profiles.end()) {
    config.profile = it->second;
  }
  // Set even when nothing was found, so messages can name the profile. A missing "default" is no
  // error, unlike a profile asked for by name.
  config.profile.name = chosen;
  if (!named.empty() && !config.profile.found) {
    return platform::Error{"failed to get shared config profile, " + named};
  }
  config.region = region;
  for (const char* variable : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (config.region.empty()) config.region = Env(variable);
  }
  if (config.region.empty()) config.region = config.profile.Get("region");
  config.ca_bundle = Env("AWS_CA_BUNDLE");
  if (config.ca_bundle.empty()) config.ca_bundle = config.profile.Get("ca_bundle");
  if (config.ca_bundle.starts_with("~/"))
    config.ca_bundle = Env("HOME") + config.ca_bundle.substr(1);
  return config;
}

std::string ResolveEndpoint(const Service& service, const std::string& region) {
  if (platform::AsciiLower(Env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) != "true") {
    std::string specific = Env(("AWS_ENDPOINT_URL_" + service.env_suffix).c_str());
    if (!specific.empty()) return specific;
    std::string general = Env("AWS_ENDPOINT_URL");
    if (!general.empty()) return general;
  }
  // Tested after the overrides, so that a configured endpoint works without a region.
  if (region.empty()) return "";
  return "https://" + service.endpoint_prefix + "." + region + "." + PartitionDomain(region) + "/";
}

std::string PartitionDomain(std::string_view region) {
  if (region.starts_with("cn-")) return "amazonaws.com.cn";
  // The closing hyphen keeps the two isolated prefixes apart: "us-isob-east-1" does not start with
  // "us-iso-".
  if (region.starts_with("us-isob-")) return "sc2s.sgov.gov";
  if (region.starts_with("us-iso-")) return "c2s.ic.gov";
  return "amazonaws.com";
}

bool IsValidRegion(std::string_view region) {
  // 63 is the longest label DNS allows, and a region without dots is a single label. Empty text
  // leaves here, before front() and back() need a character.
  if (region.empty() || region.size() > 63) return false;
  for (const char c : region) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
  }
  return region.front() != '-' && region.back() != '-';
}

}  // namespace helpers::aws
