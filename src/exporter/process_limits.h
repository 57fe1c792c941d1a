// The descriptors the endpoint's connections may take, so that the checks always keep theirs.
#pragma once

namespace exporter {

// Connections get descriptors below a budget of half the open-file limit (at most this many), so
// that the checks always keep the other half.
constexpr unsigned kMaxConnections = 8192;

// The lowest descriptor number free right now: every descriptor below it is open. open_fd is
// any descriptor known to be open, to duplicate.
int LowestFreeDescriptor(int open_fd);

// Half the open-file limit, from 64 to kMaxConnections.
int ConnectionDescriptorBudget();

}  // namespace exporter
