// The check reference against the code it describes: every type has its words, the words name
// exactly the keys the decoding table decodes and the gauges Init registers, and the trip-ups
// operators met are answered in it.
#include "exporter/check_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "exporter/config_schema.h"
#include "exporter/describe.h"
#include "helpers/gauge_holder.h"
#include "metrics/check_docs.h"
#include "metrics/factories.h"
#include "support/fakes.h"

namespace exporter {
namespace {

// Shares one reference, built once for the suite, because no test changes it. Ref() hands out
// references into that vector, so none may be kept past TearDownTestSuite.
class CheckReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The capture ends when this function returns, so it covers the building of the references and
    // not the tests themselves.
    const testing_support::LogCapture quiet;
    refs_ = new std::vector<CheckReference>(BuildCheckReference("korrin_exporter"));
  }
  static void TearDownTestSuite() {
    delete refs_;
    refs_ = nullptr;
    // Reset once, after the last test, not between tests: they only read refs_, so nothing has to
    // be undone from one to the next.
    helpers::ResetGaugeHoldersForTest();
  }
  static const CheckReference& Ref(const std::string& type) {
    const auto it = std::find_if(refs_->begin(), refs_->end(),
                                 [&](const CheckReference& r) { return r.type == type; });
    EXPECT_NE(it, refs_->end()) << type;
    return *it;
  }
  static std::vector<CheckReference>* refs_;
};
std::vector<CheckReference>* CheckReferenceTest::refs_ = nullptr;

TEST_F(CheckReferenceTest, EveryRegisteredTypeHasOneEntry) {
  std::set<std::string> documented;
  for (const metrics::CheckDocEntry& e : metrics::metricsDocs()) {
    // A set swallows a repeated type, and the comparison with the factories would then still pass;
    // the false in insert's second is what reveals it.
    EXPECT_TRUE(documented.insert(std::string(e.type)).second) << "twice: " << e.type;
  }
  std::set<std::string> registered;
  for (const auto& [type, factory] : metrics::metricsFactories()) registered.insert(type);
  EXPECT_EQ(documented, registered);
  EXPECT_EQ(refs_->size(), registered.size());
}

// Multisets leave order out of the comparison but keep counts, so a key described twice and
// decoded once fails here, which plain sets would let through.
TEST_F(CheckReferenceTest, DescribedKeysAreTheDecodedKeys) {
  for (const metrics::CheckDocEntry& e : metrics::metricsDocs()) {
    std::multiset<std::string> described;
    for (const metrics::ParamDoc& p : e.doc().params) described.insert(std::string(p.key));
    std::multiset<std::string> decoded;
    // The keys are asked for by type here, not taken from refs_, so the docs are held directly
    // against what DecodedParams returns.
    for (const ParamReference& p : DecodedParams(std::string(e.type))) decoded.insert(p.key);
    EXPECT_EQ(described, decoded) << e.type;
  }
}

TEST_F(CheckReferenceTest, DescribedGaugesAreTheRegisteredGauges) {
  for (const metrics::CheckDocEntry& e : metrics::metricsDocs()) {
    std::multiset<std::string> described;
    for (const metrics::GaugeDoc& g : e.doc().gauges) {
      // The docs name a gauge without its namespace while the reference holds the full name, so
      // memory_size has to become korrin_exporter_memory_size. The prefix must match the namespace
      // given to BuildCheckReference in SetUpTestSuite.
      described.insert("korrin_exporter_" + std::string(g.gauge));
    }
    std::multiset<std::string> registered;
    for (const GaugeReference& g : Ref(std::string(e.type)).gauges) registered.insert(g.name);
    EXPECT_EQ(described, registered) << e.type;
  }
}

TEST_F(CheckReferenceTest, EveryEntryIsComplete) {
  for (const CheckReference& r : *refs_) {
    EXPECT_FALSE(r.group.empty() || r.summary.empty() || r.reads.empty()) << r.type;
    EXPECT_FALSE(r.gauges.empty()) << r.type;
    // A type without parameters passes this loop unchecked, which is allowed; a type without
    // gauges has already failed above.
    for (const ParamReference& p : r.params) {
      EXPECT_FALSE(p.meaning.empty() || p.absent.empty()) << r.type << " " << p.key;
    }
    for (const GaugeReference& g : r.gauges) {
      EXPECT_FALSE(g.help.empty() || g.values.empty() || g.labels.empty()) << g.name;
    }
  }
}

// What the code registers shows through unchanged: names, help texts, labels in order.
TEST_F(CheckReferenceTest, GaugesComeFromInit) {
  const CheckReference& cpu = Ref("process_cpu_mem");
  // Fatal on a mismatch, because the next line reads index 2.
  ASSERT_EQ(cpu.gauges.size(), 3u);  // memory_size too, which Values() leaves out
  EXPECT_EQ(cpu.gauges[2].name, "korrin_exporter_memory_size");
  EXPECT_EQ(cpu.gauges[0].labels,
            (std::vector<std::string>{"metric_name", "metric_type", "process_name", "component"}));
  const CheckReference& tcp = Ref("tcp_access");
  ASSERT_EQ(tcp.params.size(), 2u);
  EXPECT_TRUE(tcp.params[1].integer);  // timeout
  EXPECT_EQ(tcp.gauges[0].help, "The target host/port is accessible via TCP");
  // kube_annotation cannot prepare here (no kubeconfig, no cluster) and still shows its gauge.
  EXPECT_EQ(Ref("kube_annotation").gauges.size(), 1u);
}

// Each row: a type and a text its full entry must hold, for what operators tripped on.
TEST_F(CheckReferenceTest, AnswersWhatOperatorsTripOn) {
  const struct {
    const char* type;
    const char* text;
  } cases[] = {
      {"process_count", "\"-D\""},
      {"sipsak_check", "/usr/bin/sipsak"},
      {"sipsak_check", "5060"},
      {"redis_query", "salt-call"},
      {"file_count", "extension"},
      {"grep_text", "StampMilli"},
      {"grep_text", "1h30m"},
      {"error_check", "split by the shell"},
      {"exec_external_script", "Debian 12"},
  };
  // A plain, case-sensitive substring search over the whole description: the row fixes that the
  // words are present, not where they stand or how the text around them reads.
  for (const auto& c : cases) {
    EXPECT_NE(DescribeType(Ref(c.type)).find(c.text), std::string::npos)
        << c.type << ": " << c.text;
  }
}

TEST_F(CheckReferenceTest, SchemaNamesEveryTypeAndItsKeys) {
  // Parsing throws on malformed JSON, which fails the test, so this line also proves that the
  // schema text is well formed.
  const nlohmann::json schema = nlohmann::json::parse(ConfigSchema(*refs_));
  const nlohmann::json& test = schema["properties"]["metrics"]["items"];
  EXPECT_EQ(test["properties"]["type"]["enum"].size(), refs_->size());
  bool found = false;
  for (const auto& rule : test["allOf"]) {
    // The contains test has to come first: operator[] on a const object requires the key to exist,
    // and a rule may lack "if".
    if (rule.contains("if") && rule["if"]["properties"]["type"]["const"] == "file_count") {
      found = rule["then"]["properties"]["params"]["properties"].contains("modifiedBefore");
    }
  }
  // Stays false both when no rule is written for file_count and when its rule lacks the key, so
  // one check covers the two.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace exporter
