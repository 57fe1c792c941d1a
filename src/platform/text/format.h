// Text forms of values as the logs and the exposition write them: Go's default formatting
// (strconv 'g'/'E' shortest forms, %v of maps) so fields read the same as operators expect.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace helpers {

// Shortest decimal form that reads back as the same double, %g-style
// (exponent form below 1e-4 and from 1e6 up: "1e+06", "0.0001", "12.3").
std::string FormatFloat(double v);
// The same, appended to out without building a temporary.
void AppendFloat(std::string& out, double v);
// Shortest form that reads back as the same double, never with an exponent
// (strconv.FormatFloat(v, 'f', -1, 64): "1000", "0.000001", "1.5").
std::string FormatFloatFixed(double v);
// Shortest form that reads back as the same float, in scientific notation with a capital E
// (e.g. "1.1773756E+01").
std::string FormatFloat32E(float v);
// Shortest-form single-precision text in %g style ("12.3" for 12.3f).
std::string FormatFloat32(float v);

// "map[k1:v1 k2:v2]" with keys in ascending order.
std::string FormatMap(const std::map<std::string, std::string>& m);

// Go's %q of a string: double-quoted with backslash escapes for quote, backslash and
// non-printable characters; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

// strerror without its shared buffer.
std::string ErrnoText(int err);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string ToValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

}  // namespace helpers
