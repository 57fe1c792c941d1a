/*
 * Compares number formatting, string quoting, UTF-8 repair and map printing with the text Go
 * produces. Fixed examples cover the chosen cases. For quoting, a data file of code point ranges
 * then drives a check of the whole Unicode range: each code point is encoded by Utf8Bytes, quoted,
 * and compared with the form its range calls for.
 */
#include "platform/text/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace helpers {
namespace {

TEST(FormatFloat, MatchesGoShortestG) {
  struct Case {
    double in;
    const char* want;
  };
  // The exponent form starts at 1e6 and below 0.0001. A float widened to double shows the digits
  // of the double, so 12.3f reads 12.300000190734863.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {12.300000190734863, "12.300000190734863"},
      {static_cast<double>(12.3f), "12.300000190734863"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {5.259264e+06, "5.259264e+06"},
      {1.5e-300, "1.5e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(FormatFloat, SinglePrecisionForms) {
  EXPECT_EQ(FormatFloat32E(11.773756f), "1.1773756E+01");
  EXPECT_EQ(FormatFloat32E(5.0f), "5E+00");
  EXPECT_EQ(FormatFloat32E(0.5f), "5E-01");
  EXPECT_EQ(FormatFloat32E(1048576.0f), "1.048576E+06");
  // Here the shortest digits need only identify the float, so 12.3 is enough.
  EXPECT_EQ(FormatFloat32(12.3f), "12.3");
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("a\x01"
                  "b\xC3\xA9\xE2\x80\xA8\xFF\"\\"),
            "\"a\\x01b\xC3\xA9\\u2028\\xff\\\"\\\\\"");
  EXPECT_EQ(Quote("tab\there\nnl"), "\"tab\\there\\nnl\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

TEST(Quote, EscapesWhatLooksLikeSomethingElse) {
  EXPECT_EQ(Quote("evil\xE2\x80\xAEtxt.exe"), "\"evil\\u202etxt.exe\"");  // right-to-left override
  EXPECT_EQ(Quote("a\xC2\xA0"
                  "b"),
            "\"a\\u00a0b\"");                       // no-break space
  EXPECT_EQ(Quote("\xEE\x80\x80"), "\"\\ue000\"");  // private use
  // U+10FFFF does not fit four hex digits, so it takes the eight-digit \U form.
  EXPECT_EQ(Quote("\xF4\x8F\xBF\xBF"), "\"\\U0010ffff\"");
  EXPECT_EQ(Quote("\xE2\x98\xBA\xE4\xB8\x96"), "\"\xE2\x98\xBA\xE4\xB8\x96\"");  // printable
}

// Encodes by bit pattern alone: U+00E9 gives C0 | 3 = C3 and 80 | 29 (hex) = A9. Surrogates are
// not refused; U+D800 gives ED A0 80, which is not valid UTF-8, and the check over all code points
// needs such input as well.
std::string Utf8Bytes(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

std::string Hex(const char* prefix, unsigned v, int width) {
  // The longest text built here is \U with eight digits, 10 characters and the terminating NUL.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  return buf;
}

// Every code point against what Go's strconv.Quote wrote for it (scripts/gen_go_tables.sh).
TEST(Quote, AgreesWithGoOnEveryCodePoint) {
  std::ifstream in(KORRIN_SOURCE_DIR "/tests/platform/text/testdata/go_quote_ranges.txt");
  ASSERT_TRUE(in.good());
  size_t covered = 0;
  size_t differ = 0;
  std::string examples;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string first_hex, last_hex, kind;
    // A row holds the first and last code point in hex, both included, and the kind of output
    // expected for the range.
    fields >> first_hex >> last_hex >> kind;
    const auto first = static_cast<char32_t>(std::stoul(first_hex, nullptr, 16));
    const auto last = static_cast<char32_t>(std::stoul(last_hex, nullptr, 16));
    for (char32_t cp = first; cp <= last; ++cp, ++covered) {
      const std::string bytes = Utf8Bytes(cp);
      std::string want;
      // Kind p is printed unchanged; x, u and U are escapes of 2, 4 and 8 digits; b escapes each
      // byte by itself; q: carries the expected text after the prefix.
      if (kind == "p") {
        want = bytes;
      } else if (kind == "x") {
        want = Hex("\\x", cp, 2);
      } else if (kind == "u") {
        want = Hex("\\u", cp, 4);
      } else if (kind == "U") {
        want = Hex("\\U", cp, 8);
      } else if (kind == "b") {
        // Without the cast to unsigned char, a byte such as ED could be negative where char is
        // signed and print as ffffffed.
        for (char c : bytes) want += Hex("\\x", static_cast<unsigned char>(c), 2);
      } else {
        // An unknown kind stops the test instead of being compared with a wrong expectation.
        ASSERT_EQ(kind.rfind("q:", 0), 0u) << line;
        want = kind.substr(2);
      }
      const std::string got = Quote(bytes);
      if (got != "\"" + want + "\"") {
        // All differences are counted, but only the first five are spelled out, to keep a broad
        // failure readable.
        if (++differ <= 5) examples += " " + Hex("U+", cp, 4) + "=" + got;
      }
    }
  }
  // 0x110000 is the number of code points from 0 to 10FFFF, so a truncated table cannot pass by
  // checking less.
  EXPECT_EQ(covered, 0x110000u);
  EXPECT_EQ(differ, 0u) << "for example" << examples;
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_TRUE(IsValidUtf8("caf\xC3\xA9"));
  EXPECT_FALSE(IsValidUtf8("caf\xE9"));
  // E9 would start a three-byte sequence, but '!' does not continue it, so only E9 is replaced and
  // '!' is kept.
  EXPECT_EQ(ToValidUtf8("caf\xE9!"), "caf\xEF\xBF\xBD!");
  EXPECT_EQ(ToValidUtf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong form
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(FormatMap, SortsKeys) {
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatMap({}), "map[]");
}

}  // namespace
}  // namespace helpers
