// The default credential chain, in the order the AWS SDKs search it:
//   1. environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//   2. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and AWS_ROLE_SESSION_NAME),
//      exchanged through STS AssumeRoleWithWebIdentity;
//   3. the shared config and credentials files for AWS_PROFILE: static keys, or
//      credential_process (its answer kept for the life of the process when it has no
//      Expiration);
//   4. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with
//      AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE);
//   5. EC2 instance metadata, IMDSv2 with a fall-back to IMDSv1; AWS_EC2_METADATA_DISABLED and
//      AWS_EC2_METADATA_SERVICE_ENDPOINT are honoured.
// Temporary credentials are kept until five minutes before they expire. No secret, token or key
// ever appears in an error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/aws/config.h"
#include "platform/aws/sigv4.h"
#include "platform/result.h"

namespace helpers::aws {

// Nothing the chain runs (credential_process) outlasts `until`; without it, kDefaultBound.
platform::Result<Credentials> ResolveCredentials(const Config& config,
                                                 std::chrono::steady_clock::time_point until);
platform::Result<Credentials> ResolveCredentials(const Config& config);
inline constexpr std::chrono::seconds kDefaultBound{30};

// Forgets every cached credential (tests).
void ClearCredentialCache();

}  // namespace helpers::aws
