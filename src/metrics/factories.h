// The table of check types. Only the start-up path and tests include this; checks include the
// contract in metrics.h alone.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "metrics/metrics.h"

namespace metrics {

using Factory = std::unique_ptr<Metric> (*)(const Test&);

// Check type name -> constructor; complete before the command line is read.
const std::map<std::string, Factory>& metricsFactories();

// The check object for test.Type, or nullptr when no check type has that exact name.
std::unique_ptr<Metric> TypedMetric(const Test& test);

}  // namespace metrics
