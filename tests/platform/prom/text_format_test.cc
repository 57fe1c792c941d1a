#include "platform/prom/text_format.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace helpers {
namespace {

TEST(AppendValue, IntegersAndFloats) {
  for (const auto& [v, want] : std::vector<std::pair<double, std::string>>{
           {0, "0"}, {-0.0, "0"}, {999999, "999999"}, {1e6, "1e+06"}, {-5, "-5"}, {0.5, "0.5"}}) {
    std::string out;
    AppendValue(out, v);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace helpers
