// The reference entry of every check type, in the order the reference lists them (by group).
#pragma once

#include <string_view>
#include <vector>

#include "metrics/check_doc.h"

namespace metrics {

struct CheckDocEntry {
  std::string_view type;
  const CheckDoc& (*doc)();
};

// One line per type of metricsFactories (a test holds the two tables to the same types).
const std::vector<CheckDocEntry>& metricsDocs();

}  // namespace metrics
