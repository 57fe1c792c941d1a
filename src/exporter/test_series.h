// What the tests' checks publish now, for the status page: each check's vectors are written as a
// scrape writes them, at the moment the page is drawn, and every series goes to the test named
// in its metric_name label. Nothing is copied ahead of time, so nothing can fall out of step.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace exporter {

// One series as the exposition writes it.
struct SeriesRow {
  std::string family;  // the exposed name ("korrin_exporter_process_up")
  // The labels other than metric_name, metric_type and subsystem (the row shows those), in the
  // exposition's escaped form: `component="web",process_name="nginx"`.
  std::string labels;
  std::string value;  // "1", "0.5", "NaN"
};

class SeriesIndex {
 public:
  // Writes each distinct vector of the checks once.
  explicit SeriesIndex(const std::vector<const metrics::Metric*>& checks);
  // The series whose metric_name is test_name, by family and then in series order.
  std::vector<SeriesRow> Of(const std::string& test_name) const;

 private:
  void AddLine(const std::string& line);

  std::map<std::string, std::vector<SeriesRow>> by_name_;  // escaped metric_name -> rows
};

}  // namespace exporter
