// Splitting and trimming of command output and log lines, with the white-space and line
// rules the log checks rely on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Every piece between occurrences of sep (two separators in a row give an empty piece).
std::vector<std::string> SplitAll(std::string_view s, std::string_view sep);
// Pieces between runs of white space (ASCII and Unicode spaces); none for a blank text.
std::vector<std::string> Fields(std::string_view s);
// s without white space at either end.
std::string TrimSpace(std::string_view s);
inline bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Lines of a command's output: each ends at a line feed, a carriage return before it is
// dropped, and a last line without line feed still counts. A line of 65,536 bytes or more
// ends the reading: it and every line after it are left out.
std::vector<std::string> ScanLines(std::string_view output);

}  // namespace metrics
