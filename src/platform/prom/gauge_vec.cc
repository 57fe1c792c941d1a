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

// Makes room for `more` elements. A small buffer doubles; a large one grows by an eighth: the
// buffers of a family of 10,000 series would otherwise hold up to as much again in spare
// capacity, for good. Large blocks get mappings of their own (KeepLargeBuffersOffTheHeap), so
// the many steps leave no holes in the heap; small ones would. (A std::string would not do: it
// doubles whatever reserve asks.)
template <typename Buffer>
void MakeRoom(Buffer& buffer, size_t more) {
  const size_t need = buffer.size() + more;
  if (need <= buffer.capacity()) return;
  constexpr size_t kLargeBytes = 256 * 1024;
  constexpr size_t kLeast = 16;
  const size_t capacity = buffer.capacity();
  const size_t step = capacity * sizeof(buffer[0]) >= kLargeBytes ? capacity / 8 : capacity;
  buffer.reserve(std::max({need, capacity + step, kLeast}));
}

void Append(std::vector<char>& buffer, std::string_view text) {
  buffer.insert(buffer.end(), text.begin(), text.end());
}

// The value at `index` of a key made by GaugeVec::SortedKey.
std::string KeyPart(std::string_view key, size_t index) {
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

std::string GaugeVec::RenderLabels(const std::vector<std::string>& values) const {
  LabelPairs labels = const_labels_;
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    labels.emplace_back(variable_labels_[i], i < values.size() ? values[i] : std::string());
  }
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string prefix;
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

std::string_view GaugeVec::KeyOf(uint32_t slot) const {
  const uint32_t begin = slot == 0 ? 0 : key_ends_[slot - 1];
  return {keys_.data() + begin, key_ends_[slot] - begin};
}

std::string_view GaugeVec::TextOf(uint32_t slot) const {
  const uint32_t begin = slot == 0 ? 0 : text_ends_[slot - 1];
  return {texts_.data() + begin, text_ends_[slot] - begin};
}

std::vector<uint32_t>::iterator GaugeVec::LowerBound(std::string_view key) const {
  return std::lower_bound(by_key_.begin(), by_key_.end(), key,
                          [this](uint32_t slot, std::string_view k) { return KeyOf(slot) < k; });
}

std::optional<uint32_t> GaugeVec::Find(std::string_view key) const {
  const auto it = LowerBound(key);
  if (it == by_key_.end() || KeyOf(*it) != key) return std::nullopt;
  return *it;
}

uint32_t GaugeVec::FindOrCreate(const std::vector<std::string>& raw_values) {
  std::vector<std::string> replaced;
  const std::vector<std::string>& values = ValidLabelValues(raw_values, &replaced);
  const std::string key = SortedKey(values);
  const auto it = LowerBound(key);
  if (it != by_key_.end() && KeyOf(*it) == key) return *it;
  const auto slot = static_cast<uint32_t>(values_.size());
  if (it != by_key_.end()) ordered_ = false;  // it goes before a series that came earlier
  const auto at = it - by_key_.begin();
  MakeRoom(by_key_, 1);  // may move by_key_: `it` is not used past this point
  by_key_.insert(by_key_.begin() + at, slot);
  const std::string text = RenderLabels(values);
  MakeRoom(texts_, text.size());
  MakeRoom(text_ends_, 1);
  MakeRoom(keys_, key.size());
  MakeRoom(key_ends_, 1);
  MakeRoom(values_, 1);
  Append(texts_, text);
  text_ends_.push_back(static_cast<uint32_t>(texts_.size()));
  Append(keys_, key);
  key_ends_.push_back(static_cast<uint32_t>(keys_.size()));
  values_.push_back(0);
  return slot;
}

void GaugeVec::Compact() const {
  Bytes texts;
  Bytes keys;
  std::vector<uint32_t> text_ends;
  std::vector<uint32_t> key_ends;
  std::vector<double> values;
  texts.reserve(texts_.size());
  keys.reserve(keys_.size());
  text_ends.reserve(by_key_.size());
  key_ends.reserve(by_key_.size());
  values.reserve(by_key_.size());
  for (const uint32_t slot : by_key_) {
    Append(texts, TextOf(slot));
    text_ends.push_back(static_cast<uint32_t>(texts.size()));
    Append(keys, KeyOf(slot));
    key_ends.push_back(static_cast<uint32_t>(keys.size()));
    values.push_back(values_[slot]);
  }
  texts_ = std::move(texts);
  keys_ = std::move(keys);
  text_ends_ = std::move(text_ends);
  key_ends_ = std::move(key_ends);
  values_ = std::move(values);
  std::iota(by_key_.begin(), by_key_.end(), 0);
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
  const std::optional<uint32_t> slot = Find(key);
  if (!slot) return std::nullopt;
  return values_[*slot];
}

void GaugeVec::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  texts_.clear();
  text_ends_.clear();
  keys_.clear();
  key_ends_.clear();
  by_key_.clear();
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
  std::vector<uint32_t> kept;
  kept.reserve(by_key_.size());
  for (const uint32_t slot : by_key_) {
    if (KeyPart(KeyOf(slot), key_index) != value) kept.push_back(slot);
  }
  const size_t erased = by_key_.size() - kept.size();
  if (erased == 0) return 0;
  by_key_ = std::move(kept);
  Compact();  // lays out the remaining series alone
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
  for (uint32_t i = 0; i < values_.size(); ++i) {
    out += name_;
    out += TextOf(i);
    AppendValue(out, values_[i]);
    out.push_back('\n');
    if (cuts != nullptr && (i + 1) % kSeriesPerCut == 0) cuts->push_back(out.size());
  }
  if (cuts != nullptr) cuts->push_back(out.size());
}

}  // namespace helpers
