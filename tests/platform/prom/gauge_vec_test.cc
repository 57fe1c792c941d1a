#include "platform/prom/gauge_vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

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

// A removed test's series go; the others keep their values and stay in key order.
TEST(GaugeVecDeleteMatching, DropsOnlyTheSeriesWithThatLabelValue) {
  GaugeVec vec("ns_up", "Up.", {{"subsystem", "s"}}, {"metric_name", "component"});
  vec.Set({"b", "x"}, 2);
  vec.Set({"a", "x"}, 1);
  vec.Set({"b", "y"}, 3);
  vec.Set({"c", "x"}, 4);
  EXPECT_EQ(vec.DeleteMatching("metric_name", "b"), 2u);
  EXPECT_EQ(vec.DeleteMatching("metric_name", "zzz"), 0u);
  EXPECT_EQ(vec.DeleteMatching("no_such_label", "a"), 0u);
  std::string out;
  vec.Write(out);
  EXPECT_EQ(out,
            "# HELP ns_up Up.\n# TYPE ns_up gauge\n"
            "ns_up{component=\"x\",metric_name=\"a\",subsystem=\"s\"} 1\n"
            "ns_up{component=\"x\",metric_name=\"c\",subsystem=\"s\"} 4\n");
  vec.Set({"b", "x"}, 5);  // a series can come back
  EXPECT_EQ(vec.Get({"b", "x"}), 5);
  EXPECT_EQ(vec.SeriesCount(), 3u);
}

// Thousands of series set in a shuffled order, some again, some dropped, with scrapes between:
// every step must agree with a plain ordered map of the same series (lookups by binary search,
// buffers that grow past the size where they stop doubling, layouts redone after out-of-order
// additions and deletions).
TEST(GaugeVecManySeries, AgreesWithAnOrderedMapThroughAdditionsScrapesAndDeletions) {
  GaugeVec vec("ns_n", "N.", {{"subsystem", "s"}}, {"metric_name", "path"});
  std::map<std::pair<std::string, std::string>, double> model;
  std::vector<int> order(6000);
  for (int i = 0; i < 6000; ++i) order[i] = i;
  std::mt19937 random(7);  // fixed: the same order on every run
  std::shuffle(order.begin(), order.end(), random);
  const auto expected = [&model] {
    std::string want = "# HELP ns_n N.\n# TYPE ns_n gauge\n";
    for (const auto& [labels, v] : model) {
      want += "ns_n{metric_name=\"" + labels.first + "\",path=\"" + labels.second +
              "\",subsystem=\"s\"} " + std::to_string(static_cast<int>(v)) + "\n";
    }
    return want;
  };
  for (size_t step = 0; step < order.size(); ++step) {
    const int i = order[step];
    const std::string name = "t" + std::to_string(i % 1500);
    const std::string path = "/var/data/" + std::to_string(i);
    vec.Set({name, path}, i);
    model[{name, path}] = i;
    if (step % 1000 == 999) {
      std::string out;
      vec.Write(out);
      ASSERT_EQ(out, expected()) << "after " << step + 1 << " sets";
    }
  }
  EXPECT_EQ(vec.DeleteMatching("metric_name", "t7"), 4u);
  std::erase_if(model, [](const auto& entry) { return entry.first.first == "t7"; });
  vec.Set({"t0", "/var/data/0"}, 42);  // an existing series keeps its place
  model[{"t0", "/var/data/0"}] = 42;
  std::string out;
  vec.Write(out);
  EXPECT_EQ(out, expected());
  EXPECT_EQ(vec.SeriesCount(), model.size());
  EXPECT_EQ(vec.Get({"t0", "/var/data/0"}), 42);
  EXPECT_EQ(vec.Get({"t7", "/var/data/7"}), std::nullopt);
}

}  // namespace
}  // namespace helpers
