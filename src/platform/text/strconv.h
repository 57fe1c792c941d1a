// Go's strconv number parsers, with its error texts ("strconv.ParseInt: parsing \"x\": invalid
// syntax"), which reach the log entries and config errors operators read.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// On failure these return false and set err to strconv's text.
bool ParseInt64(const std::string& s, int64_t* out, std::string* err);
bool ParseFloat32(const std::string& s, float* out, std::string* err);
bool ParseFloat64(const std::string& s, double* out, std::string* err);

}  // namespace platform
