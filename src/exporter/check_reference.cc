/*
 * Derives the reference by running the real checks under recorders. A type's factory is called on
 * a minimal test while one recorder notes the keys it decodes, then Init runs while another notes
 * the gauges it registers. The documentation's words are then joined on by parameter key and by
 * gauge name, so keys and gauges come from the code and only the wording from the docs.
 */
#include "exporter/check_reference.h"

#include <yaml-cpp/yaml.h>

#include <memory>

#include "helpers/gauge_holder.h"
#include "metrics/check_docs.h"
#include "metrics/factories.h"
#include "metrics/params.h"

namespace exporter {
namespace {

metrics::Test ReferenceTest(const std::string& type) {
  metrics::Test test;
  test.Name = "reference";
  test.Type = type;
  test.Freq = 60;
  // An empty map, not an undefined node: the keys are wanted, not any values.
  test.Params = YAML::Node(YAML::NodeType::Map);
  return test;
}

// The decoded keys with the check's words for each; a key the words miss keeps empty words.
std::vector<ParamReference> Params(const std::vector<metrics::DecodedKeysRecorder::Key>& keys,
                                   const metrics::CheckDoc& doc) {
  std::vector<ParamReference> out;
  for (const auto& k : keys) {
    ParamReference p{k.key, k.integer, "", ""};
    for (const metrics::ParamDoc& d : doc.params) {
      if (d.key == k.key) {
        p.meaning = d.meaning;
        p.absent = d.absent;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<GaugeReference> Gauges(const std::vector<const helpers::GaugeVec*>& vectors,
                                   const std::string& name_space, const metrics::CheckDoc& doc) {
  std::vector<GaugeReference> out;
  // Registered names carry the namespace and documented ones do not: with namespace "x", gauge
  // "up" is matched as "x_up", and with an empty one as plain "up". A gauge without a match keeps
  // empty values.
  const std::string prefix = name_space.empty() ? "" : name_space + "_";
  for (const helpers::GaugeVec* v : vectors) {
    GaugeReference g{v->Name(), v->Help(), v->Labels(), ""};
    for (const metrics::GaugeDoc& d : doc.gauges) {
      if (prefix + std::string(d.gauge) == v->Name()) g.values = d.values;
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

std::vector<ParamReference> DecodedParams(const std::string& type) {
  const auto& factories = metrics::metricsFactories();
  const auto it = factories.find(type);
  if (it == factories.end()) return {};
  // Must exist before the factory runs, since decoding happens there. The check itself is dropped
  // without Init.
  metrics::DecodedKeysRecorder keys;
  (void)it->second(ReferenceTest(type));
  return Params(keys.Keys(), metrics::CheckDoc{});
}

std::vector<CheckReference> BuildCheckReference(const std::string& name_space) {
  std::vector<CheckReference> out;
  const auto& factories = metrics::metricsFactories();
  for (const metrics::CheckDocEntry& entry : metrics::metricsDocs()) {
    const std::string type(entry.type);
    const auto it = factories.find(type);
    // A documented type that has no factory is left out.
    if (it == factories.end()) continue;
    const metrics::CheckDoc& doc = entry.doc();
    metrics::DecodedKeysRecorder keys;
    std::unique_ptr<metrics::Metric> check = it->second(ReferenceTest(type));
    // Has to be in place before Init, which is what registers the gauges.
    helpers::RegistrationRecorder registered;
    check->Init("", name_space);
    out.push_back({type, std::string(doc.group), std::string(doc.summary), Params(keys.Keys(), doc),
                   Gauges(registered.Vectors(), name_space, doc), std::string(doc.reads),
                   std::string(doc.notes)});
  }
  return out;
}

}  // namespace exporter
