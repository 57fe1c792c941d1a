// Gauge vectors and the process-wide registry behind "/metrics".
//
// Each series keeps its rendered "name{labels} " text from the moment it is created, so a scrape
// only formats values; families and series are written in sorted order so scrapes are stable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace helpers {

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

bool IsValidMetricName(const std::string& name);
bool IsValidLabelName(const std::string& name);
// Appends v the way Prometheus' text format spells it ("1", "12.300000190734863", "NaN", "+Inf").
void AppendValue(std::string& out, double v);
// Appends a family's "# HELP" and "# TYPE" (type "gauge" or "counter") lines.
void AppendFamilyHeader(std::string& out, const std::string& name, const std::string& help,
                        const char* type);
// Appends a label value as it goes between the quotes: invalid UTF-8 replaced by U+FFFD,
// backslash, newline and double quote escaped.
void AppendLabelValue(std::string& out, const std::string& value);

class GaugeVec {
 public:
  enum class Kind { kGauge, kCounter };

  GaugeVec(std::string name, std::string help, LabelPairs const_labels,
           std::vector<std::string> variable_labels, Kind kind = Kind::kGauge);
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // values are given in the declared label order, one per variable label.
  void Set(const std::vector<std::string>& values, double v);
  void Add(const std::vector<std::string>& values, double delta);
  std::optional<double> Get(const std::vector<std::string>& values) const;
  // Drops every series (used by checks that publish a fresh set on each run).
  void Reset();
  // Drops every series whose `label` has `value` and sets `series` (label values in declared
  // order, value), in one step: a scrape sees the old set or the new one, never a mix.
  void ReplaceMatching(const std::string& label, const std::string& value,
                       const std::vector<std::pair<std::vector<std::string>, double>>& series);
  // Drops the series whose variable label `label` has this value (a test that was removed);
  // returns how many went.
  size_t DeleteMatching(const std::string& label, const std::string& value);

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return variable_labels_; }
  size_t SeriesCount() const;
  // Writes HELP, TYPE and every series; nothing while the vector has no series. With cuts,
  // also notes the end offset of every kSeriesPerCut series and of the family.
  void Write(std::string& out, std::vector<size_t>* cuts = nullptr) const;

  static constexpr size_t kSeriesPerCut = 64;

 private:
  // The values in ascending label-name order as one string that sorts as that list of values
  // would: each value ends with "\0\0", and a NUL inside a value is written "\0\1".
  std::string SortedKey(const std::vector<std::string>& values) const;
  std::string RenderPrefix(const std::vector<std::string>& values) const;
  size_t FindOrCreate(const std::vector<std::string>& values);
  // Lays the rendered series out again in key order after series were added.
  void Compact() const;
  // Erases the series whose variable label `label` has this value; mu_ held.
  size_t EraseMatchingLocked(const std::string& label, const std::string& value);

  std::string name_;
  std::string help_;
  LabelPairs const_labels_;
  std::vector<std::string> variable_labels_;
  Kind kind_;
  std::vector<size_t> sorted_order_;  // variable label indexes in ascending name order
  // A scrape walks the series in key order; keeping their rendered `name{labels} ` texts in one
  // buffer in that order (and values beside them) makes it a sequential copy.
  mutable std::mutex mu_;
  mutable std::map<std::string, size_t> slots_;           // sorted key -> slot
  mutable std::string arena_;                             // rendered prefixes by slot
  mutable std::vector<std::pair<size_t, size_t>> spans_;  // slot -> (offset, length)
  mutable std::vector<double> values_;                    // slot -> value
  mutable bool ordered_ = true;                           // slots follow key order
};

// A family written by code rather than held as a vector (the process_* families, the per-test
// families). write appends the family (nothing when it has no series) and, given cuts, may note
// offsets inside it where a gzip scrape can split the text; the registry notes the family's end.
struct DynamicFamily {
  std::string name;
  std::function<void(std::string& out, std::vector<size_t>* cuts)> write;
};

class Registry {
 public:
  static Registry& Default();

  // Returns an empty text on success, else why the vector was refused.
  std::string Register(GaugeVec* vec);
  std::string RegisterDynamic(DynamicFamily family);
  // The whole exposition in the text format, families in ascending name order.
  std::string Expose() const;
  void ExposeTo(std::string& out) const;
  // Also notes offsets where the text may be split into pieces that mostly read the same from
  // one scrape to the next (family ends, and every so many series inside a family); a gzip
  // scrape compresses only the pieces that changed.
  void ExposeTo(std::string& out, std::vector<size_t>* cuts) const;

  // The vector registered under this full name, or nullptr.
  GaugeVec* Find(const std::string& name) const;

  void ResetForTest();

 private:
  mutable std::mutex mu_;
  std::map<std::string, GaugeVec*> vectors_;
  std::map<std::string, DynamicFamily> dynamic_;
};

// Holder of one gauge name's vector, shared by every test of a check type.
using GaugeHolder = GaugeVec*;

// Creates the vector in the holder on first use and registers it; logs "Initialising backend"
// then, every time, "Initialising metric". A refused registration is fatal.
GaugeVec* RegisterGaugeVec(const std::string& subsystem, const std::string& name_space,
                           const std::string& metric, const std::string& mtype, GaugeHolder& c,
                           const std::vector<std::string>& labels, const std::string& help);

// The creating half of RegisterGaugeVec, for checks that write their registration entries to a
// logger of their own: when c is empty, logs "Initialising backend" on log, creates the vector
// and registers it (a refusal is fatal on log). Returns the vector in the holder.
GaugeVec* FillGaugeHolder(const std::string& subsystem, const std::string& name_space,
                          const std::string& metric, const std::string& mtype, GaugeHolder& c,
                          const std::vector<std::string>& labels, const std::string& help,
                          Logger& log);

// While one is alive, FillGaugeHolder (and so RegisterGaugeVec) notes every vector it fills or
// finds on its thread, in call order: the check reference reads a check's gauges from its Init.
class RegistrationRecorder {
 public:
  RegistrationRecorder();
  ~RegistrationRecorder();
  RegistrationRecorder(const RegistrationRecorder&) = delete;
  RegistrationRecorder& operator=(const RegistrationRecorder&) = delete;
  const std::vector<const GaugeVec*>& Vectors() const { return vectors_; }
  void Note(const GaugeVec* vec) { vectors_.push_back(vec); }

 private:
  std::vector<const GaugeVec*> vectors_;
  RegistrationRecorder* outer_;
};

// Empties every holder RegisterGaugeVec or FillGaugeHolder has filled, deleting its vector, and the
// default registry (tests only; every filled holder must still be alive).
void ResetGaugeHoldersForTest();

// Registers process_cpu_seconds_total, process_open_fds, ... read from /proc/self at scrape.
void RegisterProcessCollector(Registry& registry);

}  // namespace helpers
