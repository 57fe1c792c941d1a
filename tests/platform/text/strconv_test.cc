/*
 * Checks that integer and float parsing accept the expected syntax and report failures in the
 * wording of Go's strconv. Results carry either a value or an error text, and both sides are
 * compared.
 */
#include "platform/text/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(Strconv, ParseInt64KeepsGoErrorTexts) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
    std::string error;
  };
  // 9223372036854775808 is one more than INT64_MAX, while the same digits with a minus sign are
  // exactly INT64_MIN. The input is quoted in the message as it stands, with a raw newline for
  // "12\n".
  const std::vector<Case> cases = {
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"", std::nullopt, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"12\n", std::nullopt, "strconv.ParseInt: parsing \"12\n\": invalid syntax"},
      {"0x1f", std::nullopt, "strconv.ParseInt: parsing \"0x1f\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> r = ParseInt64(c.text);
    EXPECT_EQ(r.ok(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*r, *c.value);
    }
    // Compared on success too, where the error text must be empty.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Strconv, ParseFloatReadsGoSyntaxAtEachPrecision) {
  EXPECT_EQ(*ParseFloat64("1e3"), 1000);
  // The nearest float to 12.3, widened to double, is 12.300000190734863.
  EXPECT_EQ(static_cast<double>(*ParseFloat32("12.3")), 12.300000190734863);
  EXPECT_TRUE(std::isinf(*ParseFloat64("-Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat64("nan")));
  EXPECT_EQ(*ParseFloat64("1e-400"), 0);  // underflow is zero, not an error
  EXPECT_EQ(ParseFloat64("1e400").error(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // 1e39 is beyond the largest float, about 3.4e38, though a double could hold it.
  EXPECT_EQ(ParseFloat32("1e39").error(),
            "strconv.ParseFloat: parsing \"1e39\": value out of range");
  for (const char* bad : {"", ".", "1e", "1.2.3", "0x10", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseFloat64(bad).error(),
              std::string("strconv.ParseFloat: parsing \"") + bad + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace platform
