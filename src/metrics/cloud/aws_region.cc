#include "metrics/cloud/aws_region.h"

#include "helpers/host_facts.h"
#include "platform/text/textutil.h"

namespace metrics {

std::string RegionFromAvailabilityZone() {
  const helpers::MetadataResult zone = helpers::GetEC2Metadata("--availability-zone");
  if (!zone.error.empty() || zone.output.empty()) return "";
  std::string region = platform::TrimSpace(zone.output);
  if (region.empty()) return "";
  region.pop_back();
  return region;
}

}  // namespace metrics
