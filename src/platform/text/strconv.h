// Go's strconv number parsers, with its error texts ("strconv.ParseInt: parsing \"x\": invalid
// syntax"), which reach the log entries and config errors operators read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace platform {

Result<int64_t> ParseInt64(const std::string& s);
Result<float> ParseFloat32(const std::string& s);
Result<double> ParseFloat64(const std::string& s);

}  // namespace platform
