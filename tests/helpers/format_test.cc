/*
 * Compares the text that the float, quoting, UTF-8 and map formatters return with whole literal
 * strings, so a change in one digit, sign or escape fails a test.
 */
#include "helpers/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace helpers {
namespace {

// A float widened to double shows its extra digits: 12.3f becomes 12.300000190734863, while the
// double 0.1 stays 0.1. Exponent form starts between 100000 and 1e6.
TEST(FormatFloat, MatchesGoShortestG) {
  struct Case {
    double in;
    const char* want;
  };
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
  EXPECT_EQ(FormatFloat32(12.3f), "12.3");
}

TEST(Quote, EscapesLikeGo) {
  // The literal is split after \x01 because the hex escape would otherwise take the following b as
  // a digit. U+2028 is valid UTF-8 but comes out escaped, while the accented letter stays as it
  // is.
  EXPECT_EQ(Quote("a\x01"
                  "b\xC3\xA9\xE2\x80\xA8\xFF\"\\"),
            "\"a\\x01b\xC3\xA9\\u2028\\xff\\\"\\\\\"");
  EXPECT_EQ(Quote("tab\there\nnl"), "\"tab\\there\\nnl\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_TRUE(IsValidUtf8("caf\xC3\xA9"));
  EXPECT_FALSE(IsValidUtf8("caf\xE9"));
  EXPECT_EQ(ToValidUtf8("caf\xE9!"), "caf\xEF\xBF\xBD!");
  // One replacement per bad byte, not per sequence: two bytes give two, three give three.
  EXPECT_EQ(ToValidUtf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong form
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(FormatMap, SortsKeys) {
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatMap({}), "map[]");
}

}  // namespace
}  // namespace helpers
