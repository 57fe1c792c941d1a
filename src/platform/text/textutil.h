// Splitting and trimming of command output and log lines, with the white-space and line
// rules the log checks rely on.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

// Every piece between occurrences of sep (two separators in a row give an empty piece).
std::vector<std::string> SplitAll(std::string_view s, std::string_view sep);
// Pieces between runs of white space (ASCII and Unicode spaces); none for a blank text.
std::vector<std::string> Fields(std::string_view s);
// s without white space at either end (Go's strings.TrimSpace: ASCII and Unicode spaces).
std::string TrimSpace(std::string_view s);
// s with ASCII letters in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);
// Whether a and b are equal ignoring the case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// The Levenshtein distance: single-byte insertions, deletions and substitutions from a to b.
size_t EditDistance(std::string_view a, std::string_view b);
// The word of known nearest to word (ignoring ASCII case) within fewer than max_distance edits,
// for "did you mean" hints; empty when none is that near or word is one of them.
std::string NearestWord(std::string_view word, const std::vector<std::string>& known,
                        size_t max_distance = 3);
inline bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Lines of a command's output: each ends at a line feed, a carriage return before it is
// dropped, and a last line without line feed still counts. A line of 65,536 bytes or more
// ends the reading: it and every line after it are left out.
std::vector<std::string> ScanLines(std::string_view output);

// The lines ScanLines would give, passed to fn one by one as views into output (nothing is
// copied, so a huge output is never held twice). fn may return false to stop early.
template <typename Fn>
void ForEachLine(std::string_view output, Fn&& fn) {
  constexpr size_t kMaxLine = 64 * 1024;
  size_t start = 0;
  while (start < output.size()) {
    const size_t nl = output.find('\n', start);
    const size_t stop = nl == std::string_view::npos ? output.size() : nl;
    if (stop - start >= kMaxLine) return;
    std::string_view line = output.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if constexpr (std::is_same_v<decltype(fn(line)), bool>) {
      if (!fn(line)) return;
    } else {
      fn(line);
    }
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// The pieces SplitAll(s, "\n")-style splitting would give, passed to fn one by one as views
// into s. fn may return false to stop early.
template <typename Fn>
void ForEachPiece(std::string_view s, char sep, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    const std::string_view piece =
        s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if constexpr (std::is_same_v<decltype(fn(piece)), bool>) {
      if (!fn(piece)) return;
    } else {
      fn(piece);
    }
    if (pos == std::string_view::npos) return;
    start = pos + 1;
  }
}

}  // namespace platform
