/*
 * Checks ParseRfc3339 under its default rules, the strict ones, and under Rfc3339Rules::kLenient.
 * The good stamps of the first test all name one instant, 2024-05-14 08:21:47 UTC, so each reading
 * is compared with a single base value, offsets included.
 */
#include "platform/gotime/rfc3339.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using std::chrono::system_clock;

TEST(Rfc3339, ReadsTheFormsEachClientAccepts) {
  const auto base = ParseRfc3339("2024-05-14T08:21:47Z");
  ASSERT_TRUE(base);
  EXPECT_EQ(system_clock::to_time_t(*base), 1715674907);
  struct Case {
    std::string text;
    bool go;
    bool lenient;
  };
  const std::vector<Case> cases = {
      {"2024-05-14T08:21:47.000Z", true, true},  {"2024-05-14T10:21:47+02:00", true, true},
      {"2024-05-14T06:21:47-02:00", true, true}, {"2024-05-14t08:21:47Z", false, true},
      {"2024-05-14 08:21:47Z", false, true},     {"2024-05-14T08:21:47z", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto go = ParseRfc3339(c.text);
    const auto lenient = ParseRfc3339(c.text, Rfc3339Rules::kLenient);
    EXPECT_EQ(go.has_value(), c.go);
    EXPECT_EQ(lenient.has_value(), c.lenient);
    if (go) {
      EXPECT_EQ(*go, *base);
    }
    if (lenient) {
      EXPECT_EQ(*lenient, *base);
    }
  }
}

TEST(Rfc3339, RefusesIncompleteOrOutOfRangeStamps) {
  // Tried under the lenient rules, the wider of the two: they relax the T and the Z but still want
  // a zone with its colon.
  for (const char* text :
       {"2024-05-14 soon", "2024-05-14T08:21:47", "2024-13-14T08:21:47Z", "2024-05-14T24:21:47Z",
        "2024-05-14T08:21:47+0200", "2024-05-14T08:21:47Z trailing", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRfc3339(text, Rfc3339Rules::kLenient));
  }
}

TEST(Rfc3339, HoldsTimesBeyondTheClockInsideItsRange) {
  const auto now = system_clock::now();
  // A 64-bit nanosecond clock covers about 1677 to 2262, where neither year fits, so only the
  // order against now is checked.
  const auto far = ParseRfc3339("2999-01-01T00:00:00Z");
  ASSERT_TRUE(far);
  EXPECT_GT(*far, now);
  const auto early = ParseRfc3339("1500-01-01T00:00:00Z");
  ASSERT_TRUE(early);
  EXPECT_LT(*early, now);
}

}  // namespace
}  // namespace platform
