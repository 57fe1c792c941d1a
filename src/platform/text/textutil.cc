/*
 * Splits, trims, folds and compares text taken as bytes. Fields and TrimSpace share one
 * white-space test that knows ASCII and multi-byte Unicode spaces, while letter case is folded
 * byte by byte. NearestWord combines the folding with the edit distance to pick a suggestion. The
 * functions keep no state, and those returning strings return copies, so their results do not
 * depend on the input staying alive.
 */
#include "platform/text/textutil.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace platform {

namespace {

// Byte length of the white-space character starting at s[i], or 0 when there is none there.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (b == 0xC2 && i + 1 < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + 1]);
    return (c == 0x85 || c == 0xA0) ? 2 : 0;  // NEL, NBSP
  }
  // All remaining candidates are three bytes long, so a shorter rest cannot be one.
  if (i + 2 >= s.size()) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  const auto c2 = static_cast<unsigned char>(s[i + 2]);
  if (b == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (b == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  if (b == 0xE2 && c1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (b == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  return 0;
}

// Byte length of a white-space character ending right before s[end], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length has to match exactly, so that the character ends right at end. For E3 80 80 the
    // tries with one and two bytes find nothing and the third returns 3.
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // An empty separator gives the whole text as one piece; searching for it would match at start
    // each time and the loop would never move on.
    const size_t pos = sep.empty() ? std::string_view::npos : s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t sp = SpaceAt(s, i);
    if (sp > 0) {
      i += sp;
      continue;
    }
    // Stepping one byte at a time cannot find a space inside a valid character, because the lead
    // bytes SpaceAt looks for are not continuation bytes.
    const size_t begin = i;
    while (i < s.size() && (sp = SpaceAt(s, i)) == 0) ++i;
    out.emplace_back(s.substr(begin, i - begin));
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end) {
    const size_t sp = SpaceAt(s, begin);
    if (sp == 0) break;
    begin += sp;
  }
  while (end > begin) {
    const size_t sp = SpaceBefore(s, end);
    // The second test keeps the trim from reaching into bytes already removed at the front.
    if (sp == 0 || end - sp < begin) break;
    end -= sp;
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> ScanLines(std::string_view output) {
  std::vector<std::string> lines;
  // The lambda returns nothing, so ForEachLine runs through to its own end conditions. The views
  // are copied into strings here.
  ForEachLine(output, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 0x7F can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: after round i, row[j] is the distance from the first
  // i bytes of a to the first j bytes of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since the next column needs it as its diagonal. The three
      // choices are deletion, insertion, and substitution, which is free when the bytes match:
      // "cat" to "cart" comes to 1.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string NearestWord(std::string_view word, const std::vector<std::string>& known,
                        size_t max_distance) {
  const std::string lower = AsciiLower(word);
  std::string nearest;
  // Starting at the limit and accepting only smaller distances means a limit of 3 allows two
  // edits. Among equally near words the first one stays.
  size_t best = max_distance;
  for (const std::string& k : known) {
    const std::string k_lower = AsciiLower(k);
    // An exact match ends the search and drops any neighbour found before it.
    if (k_lower == lower) return "";
    const size_t d = EditDistance(k_lower, lower);
    if (d < best) {
      best = d;
      nearest = k;
    }
  }
  return nearest;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace platform
