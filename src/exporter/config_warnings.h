// What --check-config warns about: settings that build and run without an error yet publish a
// healthy-looking 0, or nothing, because of a slip (a misspelt key, a time format that reads no
// stamp, a span that is not one, a script or log that is not there). The runs themselves stay as
// they are; the warning comes before them.
#pragma once

#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace exporter {

// One line per warning: "warning: <test>: <what> (<why it matters>)", tests in file order. A
// test without a name is named by its place, "metrics[2]". Reads the files the tests name.
std::vector<std::string> ConfigWarnings(const std::vector<metrics::Test>& tests);

}  // namespace exporter
