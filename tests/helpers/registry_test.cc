/*
 * Exercises gauges from registration through setting and deleting series to the text a scrape
 * reads. Most tests register through a holder and compare the output of Registry::Default() as a
 * whole, which pins escaping, number format and order together. That registry is shared by the
 * process, so the fixture resets it before and after each test. The deletion test builds its own
 * GaugeVec and writes it directly, so it needs no reset. Label values are passed in the order the
 * labels were declared, while the output sorts labels by name.
 */
#include "helpers/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "support/fakes.h"

namespace helpers {
namespace {

using testing_support::LogCapture;

// Holders live in the fixture so that resetting them after each test touches live variables.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetGaugeHoldersForTest(); }
  void TearDown() override { ResetGaugeHoldersForTest(); }
  GaugeHolder holder = nullptr;
  GaugeHolder first = nullptr;
  GaugeHolder second = nullptr;
  GaugeHolder aa = nullptr;
  GaugeHolder mm = nullptr;
  GaugeHolder zz = nullptr;
};

TEST_F(RegistryTest, OneBackendPerGaugeNameManyMetrics) {
  LogCapture logs;
  const std::vector<std::string> labels = {"metric_name", "metric_type", "component",
                                           "process_name"};
  // Both calls pass the same holder, so they share one vector: the backend is logged once, the
  // metric twice.
  GaugeVec* a = RegisterGaugeVec("rec", "korrin_exporter", "process_up", "process_check", holder,
                                 labels, "Is process running");
  GaugeVec* b = RegisterGaugeVec("rec", "korrin_exporter", "process_up", "process_check", holder,
                                 labels, "Is process running");
  EXPECT_EQ(a, b);
  EXPECT_EQ(logs.Count("Initialising backend"), 1u);
  EXPECT_EQ(logs.Count("Initialising metric"), 2u);
  const auto backend = logs.Find("Initialising backend");
  EXPECT_EQ(backend->fields,
            (std::map<std::string, std::string>{
                {"metric", "process_up"}, {"subsystem", "rec"}, {"type", "process_check"}}));
  a->Set({"web-b", "process_check", "web", "nginx"}, 1);
  b->Set({"web-a", "process_check", "web", "nginx"}, 0);
  EXPECT_EQ(Registry::Default().Expose(),
            "# HELP korrin_exporter_process_up Is process running\n"
            "# TYPE korrin_exporter_process_up gauge\n"
            "korrin_exporter_process_up{component=\"web\",metric_name=\"web-a\",metric_type="
            "\"process_check\","
            "process_name=\"nginx\",subsystem=\"rec\"} 0\n"
            "korrin_exporter_process_up{component=\"web\",metric_name=\"web-b\",metric_type="
            "\"process_check\","
            "process_name=\"nginx\",subsystem=\"rec\"} 1\n");
}

TEST_F(RegistryTest, EmptyNamespaceGivesBareNames) {
  LogCapture logs;
  // Without a namespace the name has no prefix, but the subsystem label is written even when
  // empty.
  RegisterGaugeVec("", "", "process_up", "process_check", holder, {"metric_name"}, "h")
      ->Set({"x"}, 1);
  EXPECT_EQ(Registry::Default().Expose(),
            "# HELP process_up h\n# TYPE process_up "
            "gauge\nprocess_up{metric_name=\"x\",subsystem=\"\"} 1\n");
}

TEST_F(RegistryTest, FamiliesWithoutSeriesAreAbsentAndFamiliesSortByName) {
  LogCapture logs;
  RegisterGaugeVec("s", "ns", "zz", "t", zz, {"l"}, "z")->Set({"1"}, 1);
  // Registered but never set, so not even its HELP and TYPE lines may appear.
  RegisterGaugeVec("s", "ns", "mm", "t", mm, {"l"}, "m");
  RegisterGaugeVec("s", "ns", "aa", "t", aa, {"l"}, "a")->Set({"1"}, 2);
  const std::string text = Registry::Default().Expose();
  EXPECT_EQ(text.find("ns_mm"), std::string::npos);
  // zz was registered before aa, so this order can come only from sorting.
  EXPECT_LT(text.find("ns_aa"), text.find("ns_zz"));
}

TEST_F(RegistryTest, RefusedRegistrationIsFatal) {
  struct Case {
    std::string name_space;
    std::string metric;
  };
  // The first two names break the metric name rules, with a leading digit and a hyphen. The last
  // is valid and fails only when registered a second time.
  for (const Case& c :
       {Case{"1bad", "process_up"}, Case{"bad-ns", "process_up"}, Case{"ok", "dup"}}) {
    SCOPED_TRACE(c.name_space);
    ResetGaugeHoldersForTest();
    LogCapture logs;
    RegisterGaugeVec("s", c.name_space, c.metric, "t", first, {"l"}, "h");
    // The second holder is still empty, so this call really tries to register the name again
    // instead of returning the existing gauge.
    if (c.metric == "dup") RegisterGaugeVec("s", c.name_space, c.metric, "t2", second, {"l"}, "h");
    EXPECT_EQ(logs.Messages(Level::kFatal), std::vector<std::string>{"Unable to register metric"});
  }
}

TEST_F(RegistryTest, ValuesAndLabelsAreWrittenSafely) {
  LogCapture logs;
  // Help text has its backslash and newline escaped; label values below have the double quote
  // escaped as well. A raw newline in either would split the line and break the format for the
  // reader.
  GaugeVec* v = RegisterGaugeVec("s", "ns", "g", "t", holder, {"v"}, "help with \\ and\nnewline");
  v->Set({"quote\" back\\ nl\n"}, 12.300000190734863);
  v->Set({"bad\xFFutf8"}, std::nan(""));
  v->Set({"inf"}, -INFINITY);
  v->Set({"big"}, 1e6);
  EXPECT_EQ(Registry::Default().Expose(),
            "# HELP ns_g help with \\\\ and\\nnewline\n"
            "# TYPE ns_g gauge\n"
            "ns_g{subsystem=\"s\",v=\"bad\xEF\xBF\xBDutf8\"} NaN\n"
            "ns_g{subsystem=\"s\",v=\"big\"} 1e+06\n"
            "ns_g{subsystem=\"s\",v=\"inf\"} -Inf\n"
            "ns_g{subsystem=\"s\",v=\"quote\\\" back\\\\ nl\\n\"} 12.300000190734863\n");
}

TEST_F(RegistryTest, AnInvalidConstantLabelValueIsWrittenValid) {
  LogCapture logs;
  // The subsystem is a constant label fixed at registration, so its invalid byte has to be
  // replaced on a different path from the values given to Set.
  GaugeVec* v = RegisterGaugeVec("s\xAF", "ns", "g", "t", holder, {"a"}, "h");
  v->Set({"x"}, 1);
  EXPECT_EQ(Registry::Default().Expose(),
            "# HELP ns_g h\n# TYPE ns_g gauge\nns_g{a=\"x\",subsystem=\"s\xEF\xBF\xBD\"} 1\n");
}

TEST_F(RegistryTest, ValuesThatDifferOnlyInInvalidBytesAreOneSeries) {
  LogCapture logs;
  GaugeVec* v = RegisterGaugeVec("s", "ns", "g", "t", holder, {"a", "b"}, "h");
  // The invalid byte is replaced before the series is looked up, so the first three calls write
  // one series, which ends at 3. If it were replaced only on output, a scrape would show the same
  // series several times. The fourth call differs in b and makes the second series.
  v->Set({"x\xFF", "y"}, 1);
  v->Set({"x\xFE", "y"}, 2);  // both read x<U+FFFD>
  v->Set({"x\xEF\xBF\xBD", "y"}, 3);
  v->Set({"x\xFF", "z"}, 4);
  EXPECT_EQ(v->SeriesCount(), 2u);
  // Lookup replaces invalid bytes too: \xC0 was never set, yet it finds the same series.
  EXPECT_EQ(v->Get({"x\xC0", "y"}), 3);
  EXPECT_EQ(Registry::Default().Expose(),
            "# HELP ns_g h\n# TYPE ns_g gauge\n"
            "ns_g{a=\"x\xEF\xBF\xBD\",b=\"y\",subsystem=\"s\"} 3\n"
            "ns_g{a=\"x\xEF\xBF\xBD\",b=\"z\",subsystem=\"s\"} 4\n");
}

TEST_F(RegistryTest, ProcessFamiliesAreExposed) {
  RegisterProcessCollector(Registry::Default());
  const std::string text = Registry::Default().Expose();
  for (const char* name : {"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
                           "process_resident_memory_bytes", "process_start_time_seconds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes"}) {
    // The newline before the name and the space after it match only a sample line without labels;
    // in HELP and TYPE lines the name follows a space.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
}

// Series are written in the order of their label values (in label-name order), also where one
// value is the start of another or holds a NUL, and a NUL inside a value matches exactly.
TEST_F(RegistryTest, SeriesFollowTheirValuesInOrderWhateverBytesTheyHold) {
  LogCapture logs;
  // Declared as b, a but sorted as a, b, so a vector that ordered series by declaration would
  // fail.
  GaugeVec* v = RegisterGaugeVec("s", "ns", "k", "t", holder, {"b", "a"}, "h");
  // A shorter value comes before a longer one that starts with it, and NUL sorts below the space:
  // "x", "x\0", "x ", "xa". Keys joined with a plain separator byte could mix these up. The
  // explicit length 2 keeps the NUL, which a plain literal would lose.
  const std::vector<std::vector<std::string>> sorted = {// {a, b}
                                                        {"", "z"},
                                                        {"x", "y"},
                                                        {"x", std::string("y\0", 2)},
                                                        {std::string("x\0", 2), ""},
                                                        {std::string("x\0", 2), "y"},
                                                        {"x ", ""},
                                                        {"xa", ""}};
  // Inserted last to first, so the expected order cannot come from insertion. The two values are
  // swapped because Set takes b before a.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) v->Set({(*it)[1], (*it)[0]}, 1);
  std::string want = "# HELP ns_k h\n# TYPE ns_k gauge\n";
  for (const auto& s : sorted)
    want += "ns_k{a=\"" + s[0] + "\",b=\"" + s[1] + "\",subsystem=\"s\"} 1\n";
  EXPECT_EQ(Registry::Default().Expose(), want);
  // Matches the two series whose a is "x\0" and leaves those with plain "x". The next call removes
  // one more, so four of the seven remain.
  EXPECT_EQ(v->DeleteMatching("a", std::string("x\0", 2)), 2u);
  EXPECT_EQ(v->DeleteMatching("b", std::string("y\0", 2)), 1u);
  EXPECT_EQ(v->SeriesCount(), 4u);
  EXPECT_EQ(v->Get({"y", "x"}), 1);
}

// process_open_fds counts this process's descriptors, not counting any the reading opens.
TEST_F(RegistryTest, OpenFdsFollowsTheDescriptorsOpen) {
  RegisterProcessCollector(Registry::Default());
  const auto open_fds = [] {
    const std::string text = Registry::Default().Expose();
    const size_t at = text.find("\nprocess_open_fds ");
    // 18 is the length of the searched text, newline and trailing space included, so parsing
    // starts at the number. A missing family gives -1.
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 18));
  };
  const auto listed = [] {
    double n = -1;  // the listing's own handle
    DIR* d = ::opendir("/proc/self/fd");
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
    return n;
  };
  EXPECT_EQ(open_fds(), listed());
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Five more descriptors are open now, so a count taken once at registration would no longer
  // match.
  EXPECT_EQ(open_fds(), listed());
  for (const int fd : fds) ::close(fd);
}

TEST(AppendValue, IntegersAndFloats) {
  // Negative zero loses its sign, and whole numbers switch to exponent form at 1e6: 999999 is
  // still written in full.
  for (const auto& [v, want] : std::vector<std::pair<double, std::string>>{
           {0, "0"}, {-0.0, "0"}, {999999, "999999"}, {1e6, "1e+06"}, {-5, "-5"}, {0.5, "0.5"}}) {
    std::string out;
    AppendValue(out, v);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace helpers

namespace helpers {
namespace {

// Checks set series while scrapes read them; every scrape must see whole lines (run under a
// thread sanitizer this also shows data races).
TEST_F(RegistryTest, ConcurrentSetsAndScrapes) {
  LogCapture logs;
  GaugeVec* v = RegisterGaugeVec("s", "ns", "g", "t", holder, {"k"}, "h");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([v, w] {
      // Each writer has its own hundred keys, for example 300 to 399 for w = 3, and sets each of
      // them 20 times.
      for (int i = 0; i < 2000; ++i) v->Set({std::to_string(w * 100 + i % 100)}, i);
    });
  }
  for (int i = 0; i < 50; ++i) {
    const std::string text = Registry::Default().Expose();
    // A scrape can come before the first Set, when the family has no series and the text is empty;
    // back() on an empty string is undefined.
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n');
    }
  }
  // The totals are final only after the join: 4 writers with 100 keys make 400 series, and key 399
  // is last set at i = 1999.
  for (auto& t : writers) t.join();
  EXPECT_EQ(v->SeriesCount(), 400u);
  EXPECT_EQ(v->Get({"399"}), 1999);
}

}  // namespace
}  // namespace helpers

namespace helpers {
namespace {

// A removed test's series go; the others keep their values and stay in key order.
TEST(GaugeVecDeleteMatching, DropsOnlyTheSeriesWithThatLabelValue) {
  GaugeVec vec("ns_up", "Up.", {{"subsystem", "s"}}, {"metric_name", "component"});
  vec.Set({"b", "x"}, 2);
  vec.Set({"a", "x"}, 1);
  vec.Set({"b", "y"}, 3);
  vec.Set({"c", "x"}, 4);
  // The match is on one label, so both b series go, whatever their component. An unknown value or
  // an unknown label removes nothing and returns 0.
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
  // Series a and c were left, and the one just set again makes three; b with component y stays
  // gone.
  EXPECT_EQ(vec.SeriesCount(), 3u);
}

}  // namespace
}  // namespace helpers
