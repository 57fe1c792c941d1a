// The region the cloud checks call AWS in, read from the instance's availability zone, and the
// AWS settings they call it with.
#pragma once

#include <string>

#include "platform/aws/config.h"
#include "platform/result.h"

namespace metrics {

// "--availability-zone" of ec2metadata without its last character (us-east-1a gives us-east-1);
// empty when the tool fails, prints nothing or prints only white space.
std::string RegionFromAvailabilityZone();

// The AWS settings for region; when there are none, also an error entry "AWS SDK configuration
// error: in <region> : <why>".
platform::Result<helpers::aws::Config> LoadAwsConfigOrLog(const std::string& region);

}  // namespace metrics
