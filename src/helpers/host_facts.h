// Host commands under the exit-status rule, and the host facts many checks read:
// Salt pillar attributes, keepalived role, master SIP load balancer, environment prefix,
// EC2 instance metadata, and the number conversions checks share (logging what they refuse).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace helpers {

struct CommandOutcome {
  bool ok = false;
  std::string output;
};

// "/bin/sh -c commandtoexec"; (false, "") and an error entry when it exits above 1.
CommandOutcome ExecuteBashCommand(const std::string& commandtoexec);
// The program run directly with its arguments; (false, "error") when it exits above 1.
CommandOutcome ExecuteCommand(const std::string& commandname,
                              const std::vector<std::string>& commandarg);

// The pillar attribute's value, "" when the pillar has none, "error" when salt-call failed.
std::string QueryPillarValue(const std::string& attrname);
// First word of the keepalived status file's last line ("MASTER", "BACKUP"), or "".
std::string GetOpensipsRole();
// "<network>.141" or "<network>.142", whichever is the keepalived master; "" when unknown.
std::string GetOpensipsMasterIP();
// First space-separated word of /home/korrin/env_prefix, untrimmed; "" when unreadable.
std::string GetEnvironmentTag();

// What `ec2metadata <option>` printed, or how it ended when it exits above 1 (an error entry is
// logged then).
platform::Result<std::string> GetEC2Metadata(const std::string& option);

int64_t GetInt(const std::string& inp);
// Parsed at single precision, then widened: "12.3" gives 12.300000190734863.
double GetFloat(const std::string& inp);
// ceil(input * 10^places) / 10^places.
double RoundUpFloat(double input, int places);

}  // namespace helpers
