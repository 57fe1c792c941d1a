// A family of gauge or counter series that share a name, help text and label names.
//
// Each series keeps its rendered "{labels} " text from the moment it is created, so a scrape
// only formats values; series are written in sorted order so scrapes are stable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helpers {

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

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
  // `{labels} `, or a lone space without labels: what follows the name on the series' line.
  std::string RenderLabels(const std::vector<std::string>& values) const;
  std::string_view KeyOf(uint32_t slot) const;
  std::string_view TextOf(uint32_t slot) const;
  // The first entry of by_key_ whose key is not below key; mu_ held.
  std::vector<uint32_t>::iterator LowerBound(std::string_view key) const;
  std::optional<uint32_t> Find(std::string_view key) const;
  uint32_t FindOrCreate(const std::vector<std::string>& values);
  // Lays the series of by_key_ out again in that order (after series were added out of order,
  // or dropped from by_key_).
  void Compact() const;
  // Erases the series whose variable label `label` has this value; mu_ held.
  size_t EraseMatchingLocked(const std::string& label, const std::string& value);

  std::string name_;
  std::string help_;
  LabelPairs const_labels_;
  std::vector<std::string> variable_labels_;
  Kind kind_;
  std::vector<size_t> sorted_order_;  // variable label indexes in ascending name order
  // A scrape walks the series in key order; keeping their rendered `{labels} ` texts in one
  // buffer in that order (and values beside them) makes it a sequential copy. Keys sit in a
  // buffer of their own, and both are found by where each slot's piece ends: a series costs no
  // allocation of its own, which matters with tens of thousands of them. Offsets are 32-bit: a
  // family's label text stays far below 4 GiB.
  using Bytes = std::vector<char>;
  mutable std::mutex mu_;
  mutable Bytes texts_;                      // rendered labels, slot after slot
  mutable std::vector<uint32_t> text_ends_;  // slot -> end of its text in texts_
  mutable Bytes keys_;                       // sorted keys, slot after slot
  mutable std::vector<uint32_t> key_ends_;   // slot -> end of its key in keys_
  mutable std::vector<uint32_t> by_key_;     // slots in ascending key order
  mutable std::vector<double> values_;       // slot -> value
  mutable bool ordered_ = true;              // slots follow key order (by_key_ is 0, 1, 2...)
};

}  // namespace helpers
