#include <gtest/gtest.h>

#include "helpers/registry.h"

namespace helpers {
namespace {

TEST(GaugeVecReplaceMatching, ReplacesOnlyTheSeriesOfThatLabelValue) {
  // "app" sorts before metric_name and "zone" after it, so the matched label sits mid-key.
  GaugeVec vec("pods", "help", {{"subsystem", "k8s"}}, {"metric_name", "zone", "app"});
  vec.Set({"a", "z1", "web"}, 1);
  vec.Set({"a", "z2", "db"}, 1);
  vec.Set({"b", "z1", "web"}, 1);
  vec.ReplaceMatching("metric_name", "a", {{{"a", "z3", "api"}, 1}});
  std::string text;
  vec.Write(text);
  EXPECT_EQ(text,
            "# HELP pods help\n# TYPE pods gauge\n"
            "pods{app=\"api\",metric_name=\"a\",subsystem=\"k8s\",zone=\"z3\"} 1\n"
            "pods{app=\"web\",metric_name=\"b\",subsystem=\"k8s\",zone=\"z1\"} 1\n");

  vec.ReplaceMatching("metric_name", "a", {});
  EXPECT_EQ(vec.SeriesCount(), 1U);
  EXPECT_EQ(vec.Get({"b", "z1", "web"}), 1);

  // A label the vector does not have matches nothing; the new series are still set.
  vec.ReplaceMatching("nope", "b", {{{"c", "z1", "web"}, 2}});
  EXPECT_EQ(vec.SeriesCount(), 2U);
  EXPECT_EQ(vec.Get({"c", "z1", "web"}), 2);
}

}  // namespace
}  // namespace helpers
