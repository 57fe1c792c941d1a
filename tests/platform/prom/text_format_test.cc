/*
 * Checks the text AppendValue writes for a double, first against a table of fixed forms and then
 * against FormatFloat on 200000 generated numbers. The table pins the edges of the notation, and
 * the generated values look for disagreement elsewhere.
 */
#include "platform/prom/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/format.h"

namespace helpers {
namespace {

TEST(AppendValue, WritesGoShortestForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The pairs straddle the switches of notation: 999999.5 stays plain and 1e6 takes an exponent,
  // 0.0001 stays plain and 0.00009999 becomes 9.999e-05.
  for (const auto& [v, want] : std::vector<std::pair<double, std::string>>{
           {0, "0"},
           {-0.0, "0"},
           {999999, "999999"},
           {1e6, "1e+06"},
           {-5, "-5"},
           {0.5, "0.5"},
           {12.300000190734863, "12.300000190734863"},
           {1765978000.1234567, "1.7659780001234567e+09"},
           {1.5e-05, "1.5e-05"},
           {0.0001, "0.0001"},
           {0.00009999, "9.999e-05"},
           {999999.5, "999999.5"},
           {-999999.5, "-999999.5"},
           {1000000.5, "1.0000005e+06"},
           {1e21, "1e+21"},
           {5e-324, "5e-324"},
           {-1.7976931348623157e308, "-1.7976931348623157e+308"},
           {std::nan(""), "NaN"},
           {inf, "+Inf"},
           {-inf, "-Inf"},
       }) {
    // Starting from "x" shows that the value is appended and the earlier text kept.
    std::string out = "x";
    AppendValue(out, v);
    EXPECT_EQ(out, "x" + want) << v;
  }
}

// Numbers of every magnitude and bit pattern read as the Go-compatible formatter writes them
// (strconv.FormatFloat(v, 'g', -1, 64)), the slower path this one must agree with.
TEST(AppendValue, AgreesWithTheGoFormatterOnManyValues) {
  std::mt19937_64 random(20261217);
  std::uniform_real_distribution<double> exponent(-12, 12);
  for (int i = 0; i < 200000; ++i) {
    double v = 0;
    // Even rounds take raw bits, which can also give NaN, infinities and subnormals. Odd rounds
    // take magnitudes from 1e-12 to 1e12, positive when i % 4 is 1 and negative when it is 3.
    if (i % 2 == 0) {
      const uint64_t bits = random();
      std::memcpy(&v, &bits, sizeof v);
    } else {
      v = std::pow(10.0, exponent(random)) * (i % 4 == 1 ? 1 : -1);
    }
    std::string out;
    AppendValue(out, v);
    // v == 0 also holds for -0.0, which AppendValue writes as "0" without a sign.
    const std::string want = v == 0 ? "0" : FormatFloat(v);
    if (out != want) {
      ADD_FAILURE() << "value bits " << std::hexfloat << v << ": " << out << " != " << want;
      break;
    }
  }
}

}  // namespace
}  // namespace helpers
