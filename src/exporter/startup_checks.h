// How start-up (and --once, --test) goes through the test builder, and the status table it
// records errors in.
#pragma once

#include <memory>
#include <string>

#include "exporter/self_metrics.h"
#include "exporter/test_builder.h"
#include "metrics/metrics.h"

namespace exporter {

// The "Creating Test" entry, with the test's params.
void LogCreatingTest(const metrics::Test& test);

// Start-up's way through the builder: tests are built one at a time, between the entries
// start-up logs for them, and stop at their first problem.
TestBuilder StartUpBuilder();

// The check start-up made for a test, not yet initialised; nullptr after the fatal entry of the
// test's first problem, logged as start-up always has.
std::unique_ptr<metrics::Metric> StartUpCheck(BuiltTest built, const std::string& subsystem,
                                              const std::string& name_space);

// The status table, with every error entry of either logger recorded against its test. Lives as
// long as the process.
TestTable* NewTestTable();

}  // namespace exporter
