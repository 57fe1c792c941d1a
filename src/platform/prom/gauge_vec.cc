#include "platform/prom/gauge_vec.h"

#include <algorithm>
#include <numeric>

#include "platform/prom/text_format.h"
#include "platform/text/format.h"

namespace helpers {

namespace {

// An invalid byte would make the whole scrape unreadable to Prometheus, so label values are
// written with U+FFFD in its place. That happens before the series is looked up: two values
// that differ only in invalid bytes are one series, not two lines Prometheus sees as duplicates.
const std::vector<std::string>& ValidLabelValues(const std::vector<std::string>& values,
                                                 std::vector<std::string>* replaced) {
  if (std::all_of(values.begin(), values.end(),
                  [](const std::string& v) { return IsValidUtf8(v); })) {
    return values;
  }
  replaced->clear();
  for (const std::string& v : values) replaced->push_back(ToValidUtf8(v));
  return *replaced;
}

// The value at `index` of a key made by GaugeVec::SortedKey.
std::string KeyPart(const std::string& key, size_t index) {
  std::string part;
  size_t at = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    const bool escape = key[i] == '\0';
    if (escape && key[i + 1] == '\0') {  // the end of a value
      if (at == index) return part;
      ++at;
      ++i;
      continue;
    }
    if (at == index) part.push_back(key[i]);
    if (escape) ++i;  // "\0\1" is a NUL
  }
  return part;
}

}  // namespace

GaugeVec::GaugeVec(std::string name, std::string help, LabelPairs const_labels,
                   std::vector<std::string> variable_labels, Kind kind)
    : name_(std::move(name)),
      help_(std::move(help)),
      const_labels_(std::move(const_labels)),
      variable_labels_(std::move(variable_labels)),
      kind_(kind),
      sorted_order_(variable_labels_.size()) {
  std::iota(sorted_order_.begin(), sorted_order_.end(), 0);
  std::stable_sort(sorted_order_.begin(), sorted_order_.end(), [this](size_t a, size_t b) {
    return variable_labels_[a] < variable_labels_[b];
  });
}

std::string GaugeVec::SortedKey(const std::vector<std::string>& values) const {
  // One string per series rather than a list of them: a series costs one allocation fewer
  // (or none), and "\0\0" sorts below every byte pair a value can hold.
  std::string key;
  for (size_t i : sorted_order_) {
    if (i < values.size()) {
      for (const char c : values[i]) {
        key.push_back(c);
        if (c == '\0') key.push_back('\1');
      }
    }
    key.append(2, '\0');
  }
  return key;
}

std::string GaugeVec::RenderPrefix(const std::vector<std::string>& values) const {
  LabelPairs labels = const_labels_;
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    labels.emplace_back(variable_labels_[i], i < values.size() ? values[i] : std::string());
  }
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string prefix = name_;
  if (!labels.empty()) {
    prefix.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) prefix.push_back(',');
      first = false;
      prefix += k;
      prefix += "=\"";
      // Variable values arrive valid already; a constant one (the subsystem) may not.
      AppendLabelValue(prefix, v);
      prefix.push_back('"');
    }
    prefix.push_back('}');
  }
  prefix.push_back(' ');
  return prefix;
}

size_t GaugeVec::FindOrCreate(const std::vector<std::string>& raw_values) {
  std::vector<std::string> replaced;
  const std::vector<std::string>& values = ValidLabelValues(raw_values, &replaced);
  auto key = SortedKey(values);
  const auto it = slots_.find(key);
  if (it != slots_.end()) return it->second;
  const size_t slot = values_.size();
  const std::string prefix = RenderPrefix(values);
  spans_.emplace_back(arena_.size(), prefix.size());
  arena_ += prefix;
  values_.push_back(0);
  if (!slots_.empty() && slots_.rbegin()->first > key) ordered_ = false;
  slots_.emplace(std::move(key), slot);
  return slot;
}

void GaugeVec::Compact() const {
  std::string arena;
  arena.reserve(arena_.size());
  std::vector<std::pair<size_t, size_t>> spans;
  spans.reserve(spans_.size());
  std::vector<double> values;
  values.reserve(values_.size());
  for (auto& [key, slot] : slots_) {
    const auto [off, len] = spans_[slot];
    spans.emplace_back(arena.size(), len);
    arena.append(arena_, off, len);
    values.push_back(values_[slot]);
    slot = values.size() - 1;
  }
  arena_ = std::move(arena);
  spans_ = std::move(spans);
  values_ = std::move(values);
  ordered_ = true;
}

void GaugeVec::Set(const std::vector<std::string>& values, double v) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[FindOrCreate(values)] = v;
}

void GaugeVec::Add(const std::vector<std::string>& values, double delta) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[FindOrCreate(values)] += delta;
}

std::optional<double> GaugeVec::Get(const std::vector<std::string>& values) const {
  std::vector<std::string> replaced;
  const auto key = SortedKey(ValidLabelValues(values, &replaced));
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  return values_[it->second];
}

void GaugeVec::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  slots_.clear();
  arena_.clear();
  spans_.clear();
  values_.clear();
  ordered_ = true;
}

size_t GaugeVec::EraseMatchingLocked(const std::string& label, const std::string& value) {
  // Keys hold the values in ascending label-name order.
  size_t key_index = sorted_order_.size();
  for (size_t i = 0; i < sorted_order_.size(); ++i) {
    if (variable_labels_[sorted_order_[i]] == label) key_index = i;
  }
  if (key_index == sorted_order_.size()) return 0;
  size_t erased = 0;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (KeyPart(it->first, key_index) == value) {
      it = slots_.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  if (erased > 0) Compact();  // lays out the remaining slots again
  return erased;
}

void GaugeVec::ReplaceMatching(
    const std::string& label, const std::string& value,
    const std::vector<std::pair<std::vector<std::string>, double>>& series) {
  std::lock_guard<std::mutex> lock(mu_);
  EraseMatchingLocked(label, value);
  for (const auto& [values, v] : series) values_[FindOrCreate(values)] = v;
}

size_t GaugeVec::DeleteMatching(const std::string& label, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  return EraseMatchingLocked(label, value);
}

size_t GaugeVec::SeriesCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_.size();
}

void GaugeVec::Write(std::string& out, std::vector<size_t>* cuts) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (values_.empty()) return;
  if (!ordered_) Compact();
  AppendFamilyHeader(out, name_, help_, kind_ == Kind::kGauge ? "gauge" : "counter");
  const char* arena = arena_.data();
  for (size_t i = 0; i < values_.size(); ++i) {
    out.append(arena + spans_[i].first, spans_[i].second);
    AppendValue(out, values_[i]);
    out.push_back('\n');
    if (cuts != nullptr && (i + 1) % kSeriesPerCut == 0) cuts->push_back(out.size());
  }
  if (cuts != nullptr) cuts->push_back(out.size());
}

}  // namespace helpers
