/*
 * Derives the AWS region from the instance's availability zone and loads the AWS settings for a
 * region, logging a failure before handing it back.
 */
#include "metrics/cloud/aws_region.h"

#include "helpers/host_facts.h"
#include "platform/log/log.h"
#include "platform/text/textutil.h"

namespace metrics {

std::string RegionFromAvailabilityZone() {
  const platform::Result<std::string> zone = helpers::GetEC2Metadata("--availability-zone");
  if (!zone || zone->empty()) return "";
  std::string region = platform::TrimSpace(*zone);
  // Tested again after trimming, because a zone of only white space passes the first test and
  // pop_back on an empty string is undefined.
  if (region.empty()) return "";
  region.pop_back();
  return region;
}

platform::Result<helpers::aws::Config> LoadAwsConfigOrLog(const std::string& region) {
  platform::Result<helpers::aws::Config> config = helpers::aws::LoadDefaultConfig(region);
  if (!config) {
    helpers::Logobj().Error("AWS SDK configuration error: in " + region + " : " + config.error());
  }
  return config;
}

}  // namespace metrics
