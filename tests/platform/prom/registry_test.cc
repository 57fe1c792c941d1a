/*
 * Checks which metric families a registry accepts and the exact text it exposes for them. Families
 * come in two kinds: gauge vectors, registered by pointer, and dynamic ones, whose callback
 * appends its own text. The tests set series through the vector pointer that Add returns and
 * compare a later scrape with the full expected output. They cover name clashes across both kinds,
 * ordering, escaping, invalid UTF-8 and scrapes that run while other threads set values.
 */
#include "platform/prom/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace helpers {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  // Registers the gauge family ns_<metric> with the constant label subsystem, as checks have it.
  GaugeVec* Add(const std::string& subsystem, const std::string& metric,
                std::vector<std::string> labels, const std::string& help) {
    // The registry is given a raw pointer, so the vector lives behind a unique_ptr: its address
    // stays the same when vectors_ grows and moves its elements.
    vectors_.push_back(std::make_unique<GaugeVec>(
        "ns_" + metric, help, LabelPairs{{"subsystem", subsystem}}, std::move(labels)));
    // A fatal ASSERT needs a function returning void, so a failed registration is only recorded
    // here and the test goes on.
    EXPECT_TRUE(registry.Register(vectors_.back().get()).ok());
    return vectors_.back().get();
  }

  // Declared before registry so that it is destroyed after it; the registered pointers stay valid
  // for the registry's whole life.
  std::vector<std::unique_ptr<GaugeVec>> vectors_;
  Registry registry;
};

TEST_F(RegistryTest, RefusesInvalidNamesAndASecondFamilyOfOneName) {
  Add("s", "taken", {"l"}, "h");
  ASSERT_TRUE(
      registry.RegisterDynamic({"ns_written", [](std::string&, std::vector<size_t>*) {}}).ok());
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::string error;
  };
  // A colon passes in a metric name under the Prometheus rules but not in a label name. The last
  // two cases clash with one family of each kind registered above.
  const std::vector<Case> cases = {
      {"1bad", {}, "\"1bad\" is not a valid metric name"},
      {"bad-ns_up", {}, "\"bad-ns_up\" is not a valid metric name"},
      {"ns_up", {"a:b"}, "\"a:b\" is not a valid label name for metric \"ns_up\""},
      {"ns_up", {"__name"}, "\"__name\" is not a valid label name for metric \"ns_up\""},
      {"ns_taken", {}, "duplicate metrics collector registration attempted: \"ns_taken\""},
      {"ns_written", {}, "duplicate metrics collector registration attempted: \"ns_written\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This vector dies at the end of the pass, so a refused registration must leave no pointer to
    // it behind. The lookup of ns_up at the end, refused twice, checks that.
    GaugeVec vec(c.name, "h", {}, c.labels);
    const platform::Result<void> registered = registry.Register(&vec);
    EXPECT_FALSE(registered.ok());
    EXPECT_EQ(registered.error(), c.error);
  }
  const platform::Result<void> dynamic =
      registry.RegisterDynamic({"ns_taken", [](std::string&, std::vector<size_t>*) {}});
  EXPECT_FALSE(dynamic.ok());
  EXPECT_EQ(dynamic.error(), "duplicate metrics collector registration attempted: \"ns_taken\"");
  // The refused newcomers have not displaced the vector registered first.
  EXPECT_EQ(registry.Find("ns_taken"), vectors_.front().get());
  EXPECT_EQ(registry.Find("ns_up"), nullptr);
}

// Families written by code sit between the vectors in one name order, and a gzip scrape may cut
// the text at the end of each family.
TEST_F(RegistryTest, WrittenFamiliesMergeIntoTheNameOrder) {
  Add("s", "b", {"l"}, "h")->Set({"x"}, 1);
  Add("s", "d", {"l"}, "h")->Set({"x"}, 2);
  ASSERT_TRUE(
      registry
          .RegisterDynamic({"ns_c", [](std::string& out, std::vector<size_t>*) { out += "C\n"; }})
          .ok());
  // Registered after ns_c although it sorts first, so output in registration order would fail.
  ASSERT_TRUE(
      registry
          .RegisterDynamic({"ns_a", [](std::string& out, std::vector<size_t>*) { out += "A\n"; }})
          .ok());
  std::string text;
  std::vector<size_t> cuts;
  registry.ExposeTo(text, &cuts);
  const std::string b = "# HELP ns_b h\n# TYPE ns_b gauge\nns_b{l=\"x\",subsystem=\"s\"} 1\n";
  const std::string d = "# HELP ns_d h\n# TYPE ns_d gauge\nns_d{l=\"x\",subsystem=\"s\"} 2\n";
  EXPECT_EQ(text, "A\n" + b + "C\n" + d);
  // Each cut is the offset just past a family: "A\n" ends at 2, ns_b at 2 + b.size(), the two
  // bytes of "C\n" at 4 + b.size(), and ns_d at the end of the text.
  EXPECT_EQ(cuts, (std::vector<size_t>{2, 2 + b.size(), 4 + b.size(), text.size()}));
  EXPECT_EQ(registry.Expose(), text);
}

TEST_F(RegistryTest, FamiliesWithoutSeriesAreAbsentAndFamiliesSortByName) {
  Add("s", "zz", {"l"}, "z")->Set({"1"}, 1);
  // No series is set here, and the search below covers the whole text, so even a HELP or TYPE line
  // for this family would fail the test.
  Add("s", "mm", {"l"}, "m");
  Add("s", "aa", {"l"}, "a")->Set({"1"}, 2);
  const std::string text = registry.Expose();
  EXPECT_EQ(text.find("ns_mm"), std::string::npos);
  EXPECT_LT(text.find("ns_aa"), text.find("ns_zz"));
}

TEST_F(RegistryTest, ValuesAndLabelsAreWrittenSafely) {
  GaugeVec* v = Add("s", "g", {"v"}, "help with \\ and\nnewline");
  v->Set({"quote\" back\\ nl\n"}, 12.300000190734863);
  v->Set({"bad\xFFutf8"}, std::nan(""));
  v->Set({"inf"}, -INFINITY);
  v->Set({"big"}, 1e6);
  // Help text escapes the backslash and the newline, while label values escape the double quote as
  // well. The series come out sorted by label value (bad, big, inf, quote), not in the order they
  // were set.
  EXPECT_EQ(registry.Expose(),
            "# HELP ns_g help with \\\\ and\\nnewline\n"
            "# TYPE ns_g gauge\n"
            "ns_g{subsystem=\"s\",v=\"bad\xEF\xBF\xBDutf8\"} NaN\n"
            "ns_g{subsystem=\"s\",v=\"big\"} 1e+06\n"
            "ns_g{subsystem=\"s\",v=\"inf\"} -Inf\n"
            "ns_g{subsystem=\"s\",v=\"quote\\\" back\\\\ nl\\n\"} 12.300000190734863\n");
}

TEST_F(RegistryTest, AnInvalidConstantLabelValueIsWrittenValid) {
  // 0xAF is a continuation byte with no lead byte, so it is written as U+FFFD, the bytes EF BF BD.
  GaugeVec* v = Add("s\xAF", "g", {"a"}, "h");
  v->Set({"x"}, 1);
  EXPECT_EQ(registry.Expose(),
            "# HELP ns_g h\n# TYPE ns_g gauge\nns_g{a=\"x\",subsystem=\"s\xEF\xBF\xBD\"} 1\n");
}

TEST_F(RegistryTest, ValuesThatDifferOnlyInInvalidBytesAreOneSeries) {
  GaugeVec* v = Add("s", "g", {"a", "b"}, "h");
  v->Set({"x\xFF", "y"}, 1);
  v->Set({"x\xFE", "y"}, 2);  // both read x<U+FFFD>
  v->Set({"x\xEF\xBF\xBD", "y"}, 3);
  v->Set({"x\xFF", "z"}, 4);
  // The first three calls land on one series and the last value, 3, stays; b="z" makes the second
  // series.
  EXPECT_EQ(v->SeriesCount(), 2u);
  // Lookups convert their values too: the lone byte C0 was never set, yet it finds the same
  // series.
  EXPECT_EQ(v->Get({"x\xC0", "y"}), 3);
  EXPECT_EQ(registry.Expose(),
            "# HELP ns_g h\n# TYPE ns_g gauge\n"
            "ns_g{a=\"x\xEF\xBF\xBD\",b=\"y\",subsystem=\"s\"} 3\n"
            "ns_g{a=\"x\xEF\xBF\xBD\",b=\"z\",subsystem=\"s\"} 4\n");
}

// Series are written in the order of their label values (in label-name order), also where one
// value is the start of another or holds a NUL, and a NUL inside a value matches exactly.
TEST_F(RegistryTest, SeriesFollowTheirValuesInOrderWhateverBytesTheyHold) {
  GaugeVec* v = Add("s", "k", {"b", "a"}, "h");
  const std::vector<std::vector<std::string>> sorted = {// {a, b}
                                                        {"", "z"},
                                                        {"x", "y"},
                                                        {"x", std::string("y\0", 2)},
                                                        {std::string("x\0", 2), ""},
                                                        {std::string("x\0", 2), "y"},
                                                        {"x ", ""},
                                                        {"xa", ""}};
  // Set takes values in the declared label order, b then a, while the table holds {a, b}, hence
  // the swapped indexes. Going backwards makes insertion order the reverse of the expected order.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) v->Set({(*it)[1], (*it)[0]}, 1);
  std::string want = "# HELP ns_k h\n# TYPE ns_k gauge\n";
  for (const auto& s : sorted)
    want += "ns_k{a=\"" + s[0] + "\",b=\"" + s[1] + "\",subsystem=\"s\"} 1\n";
  // The pair {"x", "y\0"} must precede {"x\0", ""}. Comparing keys joined with a NUL would turn
  // them round, since after "x\0" the first goes on with 'y' and the second with another NUL.
  EXPECT_EQ(registry.Expose(), want);
  // Two series have a equal to "x\0"; the two with plain "x" must stay. The next call removes one
  // more, which leaves 4 of the 7.
  EXPECT_EQ(v->DeleteMatching("a", std::string("x\0", 2)), 2u);
  EXPECT_EQ(v->DeleteMatching("b", std::string("y\0", 2)), 1u);
  EXPECT_EQ(v->SeriesCount(), 4u);
  EXPECT_EQ(v->Get({"y", "x"}), 1);
}

// Checks set series while scrapes read them; every scrape must see whole lines (run under a
// thread sanitizer this also shows data races).
TEST_F(RegistryTest, ConcurrentSetsAndScrapes) {
  GaugeVec* v = Add("s", "g", {"k"}, "h");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([v, w] {
      // Each writer has its own 100 label values, for example 300 to 399 for w = 3, so the four
      // never share a series and the final count is 400. Each value is set 20 times, and "399"
      // last at i = 1999.
      for (int i = 0; i < 2000; ++i) v->Set({std::to_string(w * 100 + i % 100)}, i);
    });
  }
  for (int i = 0; i < 50; ++i) {
    const std::string text = registry.Expose();
    // A scrape may run before the first Set, when the family has no series and the text is empty;
    // back() on an empty string is undefined.
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n');
    }
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(v->SeriesCount(), 400u);
  EXPECT_EQ(v->Get({"399"}), 1999);
}

}  // namespace
}  // namespace helpers
