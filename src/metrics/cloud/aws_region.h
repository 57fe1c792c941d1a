// The region the cloud checks call AWS in, read from the instance's availability zone.
#pragma once

#include <string>

namespace metrics {

// "--availability-zone" of ec2metadata without its last character (us-east-1a gives us-east-1);
// empty when the tool fails, prints nothing or prints only white space.
std::string RegionFromAvailabilityZone();

}  // namespace metrics
