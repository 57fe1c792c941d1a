// Where an AWS call goes and as whom: the region, the shared config profile and the service
// endpoints, read from the environment and the shared files the way the AWS SDKs read them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace helpers::aws {

// A variable of the process environment, or the empty text.
std::string Env(const char* name);

using IniSections = std::map<std::string, std::map<std::string, std::string>>;
// Sections of a shared config or credentials file. In the config file "[profile NAME]" names
// profile NAME and "[default]" the default one; in the credentials file "[NAME]" is profile
// NAME. Keys are lower-cased; "#" and ";" start comment lines; indented lines continue a
// nested setting and are skipped.
IniSections ParseIni(std::string_view text, bool config_file);

// One profile's settings, the credentials file winning over the config file.
struct Profile {
  std::string name;
  bool found = false;
  std::map<std::string, std::string> values;

  std::string Get(const std::string& key) const;
};

struct Config {
  std::string region;  // may be empty: calls then fail with "an AWS region is required"
  Profile profile;
  // Every profile of the shared files, for the ones a profile names (source_profile).
  std::map<std::string, Profile> profiles;
  // PEM file of the only CAs trusted for AWS endpoints (AWS_CA_BUNDLE, else the profile's
  // ca_bundle); empty: the system's.
  std::string ca_bundle;
};

// region: the caller's region; empty falls back to AWS_REGION, AWS_DEFAULT_REGION and the
// profile's region. The profile is AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default";
// naming a profile that neither file holds is an error, as it is for the SDKs.
platform::Result<Config> LoadDefaultConfig(const std::string& region);

// One AWS service as this client calls it.
struct Service {
  std::string sdk_id;           // "EC2": names the service in error texts
  std::string env_suffix;       // "EC2": AWS_ENDPOINT_URL_<suffix> overrides the endpoint
  std::string endpoint_prefix;  // "ec2": https://<prefix>.<region>.<partition domain>/
  std::string signing_name;     // "ec2": the service of the credential scope
};

// AWS_ENDPOINT_URL_<suffix>, else AWS_ENDPOINT_URL, else the regional endpoint in the region's
// partition (none when the region is empty). AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true ignores
// both variables.
std::string ResolveEndpoint(const Service& service, const std::string& region);

// The DNS suffix of the region's partition: "amazonaws.com.cn" for cn-north-1, "c2s.ic.gov"
// and "sc2s.sgov.gov" for the isolated regions, "amazonaws.com" for the others.
std::string PartitionDomain(std::string_view region);

// Whether text may stand as a region in a host name (letters, digits and "-").
bool IsValidRegion(std::string_view region);

}  // namespace helpers::aws
