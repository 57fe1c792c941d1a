// The process_* families of every Prometheus client, read from /proc/self when scraped.
#pragma once

#include "platform/prom/registry.h"

namespace helpers {

// Registers process_cpu_seconds_total, process_open_fds, ... read from /proc/self at scrape.
void RegisterProcessCollector(Registry& registry);

}  // namespace helpers
