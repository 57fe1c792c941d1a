#include "exporter/test_series.h"

#include <set>
#include <sstream>

#include "helpers/gauge_holder.h"
#include "platform/prom/text_format.h"

namespace exporter {
namespace {

// The labels the row itself shows.
bool ShownByTheRow(const std::string& name) {
  return name == "metric_name" || name == "metric_type" || name == "subsystem";
}

}  // namespace

SeriesIndex::SeriesIndex(const std::vector<const metrics::Metric*>& checks) {
  std::set<const helpers::GaugeVec*> vectors;  // tests of one type share their vectors
  for (const metrics::Metric* check : checks) {
    for (const auto& [key, vec] : check->Values()) {
      if (vec != nullptr) vectors.insert(vec);
    }
  }
  // Ordered by family name, so a test's rows come by family.
  std::map<std::string, const helpers::GaugeVec*> by_family;
  for (const helpers::GaugeVec* vec : vectors) by_family.emplace(vec->Name(), vec);
  for (const auto& [name, vec] : by_family) {
    std::string text;
    vec->Write(text);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') AddLine(line);
    }
  }
}

// A series line is `family{name="value",...} number`; a value escapes `\`, `"` and line breaks
// with a backslash.
void SeriesIndex::AddLine(const std::string& line) {
  const size_t open = line.find('{');
  if (open == std::string::npos) return;  // no labels, so no test's name
  SeriesRow row;
  row.family = line.substr(0, open);
  std::string metric_name;
  bool named = false;
  size_t at = open + 1;
  while (at < line.size() && line[at] != '}') {
    const size_t eq = line.find("=\"", at);
    if (eq == std::string::npos) return;
    size_t end = eq + 2;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    if (end >= line.size()) return;
    const std::string name = line.substr(at, eq - at);
    if (name == "metric_name") {
      metric_name = line.substr(eq + 2, end - eq - 2);
      named = true;
    }
    if (!ShownByTheRow(name)) {
      row.labels += (row.labels.empty() ? "" : ",") + line.substr(at, end + 1 - at);
    }
    at = end + 1;
    if (at < line.size() && line[at] == ',') ++at;
  }
  if (!named || at + 2 > line.size()) return;
  row.value = line.substr(at + 2);
  by_name_[metric_name].push_back(std::move(row));
}

std::vector<SeriesRow> SeriesIndex::Of(const std::string& test_name) const {
  std::string escaped;
  helpers::AppendLabelValue(escaped, test_name);
  const auto it = by_name_.find(escaped);
  return it == by_name_.end() ? std::vector<SeriesRow>{} : it->second;
}

}  // namespace exporter
