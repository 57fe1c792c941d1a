/*
 * Stores gauge and counter values by label set and writes them in Prometheus text format. Each
 * GaugeVec finds a series by a key built from its label values, then keeps its rendered prefix in
 * arena_ and its number in values_ under one slot index, so a scrape copies text and formats
 * numbers. Registry maps family names to vectors or to callbacks that write on demand, and
 * ExposeTo merges both. Set, Add, Get, Write and the deletions take the vector's mutex; a scrape
 * also holds the registry's. The holder functions create and register vectors on first use.
 */
#include "helpers/registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>

#include "platform/log/log.h"
#include "platform/text/format.h"

namespace helpers {

namespace {

bool IsNameStart(char c, bool allow_colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':');
}

bool IsValidName(const std::string& name, bool allow_colon) {
  if (name.empty() || !IsNameStart(name[0], allow_colon)) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return IsNameStart(c, allow_colon) || (c >= '0' && c <= '9'); });
}

// Help text and label values share the backslash and newline escapes, since a raw newline would
// end the line early. Only label values sit inside quotes, so only they pass escape_quote as true.
void AppendEscaped(std::string& out, std::string_view text, bool escape_quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (escape_quote) {
          out += "\\\"";
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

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

}  // namespace

void AppendFamilyHeader(std::string& out, const std::string& name, const std::string& help,
                        const char* type) {
  out += "# HELP ";
  out += name;
  out.push_back(' ');
  AppendEscaped(out, ToValidUtf8(help), false);
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += type;
  out.push_back('\n');
}

void AppendLabelValue(std::string& out, const std::string& value) {
  AppendEscaped(out, IsValidUtf8(value) ? value : ToValidUtf8(value), true);
}

bool IsValidMetricName(const std::string& name) { return IsValidName(name, true); }
bool IsValidLabelName(const std::string& name) { return IsValidName(name, false); }

void AppendValue(std::string& out, double v) {
  // Whole numbers below 1e6 are by far the most common value and print as plain integers.
  // (Negative zero is written "0", as Prometheus' own clients do.)
  if (v >= -999999 && v <= 999999 && v == std::trunc(v)) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, res.ptr);
    return;
  }
  AppendFloat(out, v);
}

namespace {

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

// The size of sorted_order_ comes from the member variable_labels_, not from the moved-from
// parameter, so variable_labels_ has to be declared before sorted_order_ in the class.
GaugeVec::GaugeVec(std::string name, std::string help, LabelPairs const_labels,
                   std::vector<std::string> variable_labels, Kind kind)
    : name_(std::move(name)),
      help_(std::move(help)),
      const_labels_(std::move(const_labels)),
      variable_labels_(std::move(variable_labels)),
      kind_(kind),
      sorted_order_(variable_labels_.size()) {
  // sorted_order_[n] is the position, in the caller's label order, of the n-th label by name:
  // labels host, disk give {1, 0}.
  std::iota(sorted_order_.begin(), sorted_order_.end(), 0);
  std::stable_sort(sorted_order_.begin(), sorted_order_.end(), [this](size_t a, size_t b) {
    return variable_labels_[a] < variable_labels_[b];
  });
}

// Puts the values in label-name order, whatever order the labels were declared in: {"h1", "sda"}
// for labels host, disk gives "sda\0\0h1\0\0". A NUL inside a value becomes "\0\1" so that it
// cannot pass for a terminator; otherwise two different label sets could share a key. Missing
// values count as empty and extra ones are ignored.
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
  // Constant and variable labels are mixed and sorted by name: a vector named up with
  // subsystem="x" and host="a" gives up{host="a",subsystem="x"} and a trailing space, ready for
  // the value.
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

// The caller must hold mu_. A new series starts at 0, so a first Add counts from there. The slot
// is an index into both spans_ and values_, so the two must grow together, and it holds only until
// Compact renumbers the slots.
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
  // Tested before the emplace, while rbegin is still the old largest key. A smaller key lands at
  // the end of the arena but belongs earlier in the output, so the next Write has to lay the
  // series out again.
  if (!slots_.empty() && slots_.rbegin()->first > key) ordered_ = false;
  slots_.emplace(std::move(key), slot);
  return slot;
}

// Rebuilds arena_, spans_ and values_ in key order and points each slot at its new index: slots
// b=0, a=1 become a=0, b=1. Series no longer in slots_ are dropped, which is what deletion relies
// on. The caller must hold mu_; the method is const so that Write can call it.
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

// Looks up without creating, so an unseen series gives nullopt rather than 0.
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

// The caller must hold mu_. A label that is not among the variable ones, even a constant one,
// matches nothing and erases nothing.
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

// Erasing and refilling happen under one lock, so a scrape sees either the old set or the new one,
// never a gap. Rows in series may also carry another value for label; those are updated or added.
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

// A vector with no series writes nothing, not even its header. cuts receives offsets into out
// after every kSeriesPerCut series and at the end of the family, so each cut falls on a line
// boundary.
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

// Never deleted, so it can still be used while other static objects are destroyed at exit.
Registry& Registry::Default() {
  static Registry* registry = new Registry();
  return *registry;
}

// Returns an empty string on success and the reason otherwise. The registry keeps the bare pointer
// and does not delete it, so vec must live as long as its entry. Names must be unique across both
// maps.
std::string Registry::Register(GaugeVec* vec) {
  const std::string& name = vec->Name();
  if (!IsValidMetricName(name)) return "\"" + name + "\" is not a valid metric name";
  for (const std::string& label : vec->Labels()) {
    if (!IsValidLabelName(label) || label.rfind("__", 0) == 0) {
      return "\"" + label + "\" is not a valid label name for metric \"" + name + "\"";
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (vectors_.count(name) != 0 || dynamic_.count(name) != 0) {
    return "duplicate metrics collector registration attempted: \"" + name + "\"";
  }
  vectors_.emplace(name, vec);
  return "";
}

std::string Registry::RegisterDynamic(DynamicFamily family) {
  if (!IsValidMetricName(family.name)) return "\"" + family.name + "\" is not a valid metric name";
  std::lock_guard<std::mutex> lock(mu_);
  if (vectors_.count(family.name) != 0 || dynamic_.count(family.name) != 0) {
    return "duplicate metrics collector registration attempted: \"" + family.name + "\"";
  }
  std::string name = family.name;
  dynamic_.emplace(std::move(name), std::move(family));
  return "";
}

void Registry::ExposeTo(std::string& out) const { ExposeTo(out, nullptr); }

// Runs the writers under mu_, which is not recursive, so a dynamic family's callback must not call
// back into this registry. The registry is locked first and then each vector, and code taking both
// must keep that order.
void Registry::ExposeTo(std::string& out, std::vector<size_t>* cuts) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Both maps are sorted by name; merge them so families come out in one ascending order.
  auto v = vectors_.begin();
  auto d = dynamic_.begin();
  while (v != vectors_.end() || d != dynamic_.end()) {
    // Equal names cannot occur, since both Register methods refuse a name found in either map.
    // With v at "b" and d at "a", the dynamic family goes first.
    if (d == dynamic_.end() || (v != vectors_.end() && v->first < d->first)) {
      v->second->Write(out, cuts);
      ++v;
    } else {
      d->second.write(out, cuts);
      // Callbacks may ignore cuts, as the process ones do, so the end of the family is recorded
      // here.
      if (cuts != nullptr) cuts->push_back(out.size());
      ++d;
    }
  }
}

std::string Registry::Expose() const {
  std::string out;
  ExposeTo(out);
  return out;
}

GaugeVec* Registry::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = vectors_.find(name);
  return it == vectors_.end() ? nullptr : it->second;
}

void Registry::ResetForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  vectors_.clear();
  dynamic_.clear();
}

namespace {

std::mutex g_holders_mu;
std::vector<GaugeHolder*> g_filled_holders;

}  // namespace

namespace {
thread_local RegistrationRecorder* g_registration_recorder = nullptr;

GaugeVec* Noted(GaugeVec* vec) {
  if (g_registration_recorder != nullptr) g_registration_recorder->Note(vec);
  return vec;
}
}  // namespace

RegistrationRecorder::RegistrationRecorder() : outer_(g_registration_recorder) {
  g_registration_recorder = this;
}
RegistrationRecorder::~RegistrationRecorder() { g_registration_recorder = outer_; }

GaugeVec* FillGaugeHolder(const std::string& subsystem, const std::string& name_space,
                          const std::string& metric, const std::string& mtype, GaugeHolder& c,
                          const std::vector<std::string>& labels, const std::string& help,
                          Logger& log) {
  if (c != nullptr) return Noted(c);
  log.Info("Initialising backend", {{"type", mtype}, {"metric", metric}, {"subsystem", subsystem}});
  const std::string full = name_space.empty() ? metric : name_space + "_" + metric;
  c = new GaugeVec(full, help, {{"subsystem", subsystem}}, labels);
  {
    std::lock_guard<std::mutex> lock(g_holders_mu);
    g_filled_holders.push_back(&c);
  }
  Noted(c);
  const std::string err = Registry::Default().Register(c);
  if (!err.empty()) {
    log.Fatal("Unable to register metric",
              {{"type", mtype}, {"metric", full}, {"subsystem", subsystem}, {"err", err}});
  }
  return c;
}

GaugeVec* RegisterGaugeVec(const std::string& subsystem, const std::string& name_space,
                           const std::string& metric, const std::string& mtype, GaugeHolder& c,
                           const std::vector<std::string>& labels, const std::string& help) {
  FillGaugeHolder(subsystem, name_space, metric, mtype, c, labels, help, Logobj());
  Logobj().Info("Initialising metric",
                {{"type", mtype}, {"metric", metric}, {"subsystem", subsystem}});
  return c;
}

// Deletes the vectors before the registry drops its pointers to them, so no scrape may run
// meanwhile.
void ResetGaugeHoldersForTest() {
  std::lock_guard<std::mutex> lock(g_holders_mu);
  for (GaugeHolder* h : g_filled_holders) {
    delete *h;
    *h = nullptr;
  }
  g_filled_holders.clear();
  Registry::Default().ResetForTest();
}

namespace {

struct ProcStat {
  double cpu_seconds = 0;
  double start_time = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
};

// Takes the first word of each line and skips the rest until it meets btime, the boot time in
// seconds since the epoch. Returns 0 when that is not found.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

ProcStat ReadProcStat() {
  ProcStat st;
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces; the fields after it are plain numbers.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return st;
  // Searching for the last ')' copes with a name that contains one; adding 2 skips it and the
  // space, so the first token is the state.
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string tok; rest >> tok;) f.push_back(tok);
  // f[0] is field 3 (state): utime=14, stime=15, starttime=22, vsize=23, rss=24.
  if (f.size() < 22) return st;
  // f[i] is field i + 3, so field 22 is f[19]. Times are in clock ticks: a start of 12345 ticks at
  // 100 a second is 123.45 seconds after boot. Resident size is in pages.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  st.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  st.start_time = BootTime() + std::stod(f[19]) / ticks;
  st.virtual_bytes = std::stod(f[20]);
  st.resident_bytes = std::stod(f[21]) * page;
  return st;
}

double CountOpenFds() {
  // Since Linux 6.2 the size of /proc/self/fd is the number of open descriptors, which spares a
  // scrape walking the directory (about a millisecond with a few thousand connections open).
  struct stat st {};
  // Older kernels report size 0, which leads to the directory walk below.
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<double>(st.st_size);
  double n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // This DIR handle is ours alone, so readdir is safe here.
    while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    n -= 1;  // the directory handle itself
  }
  return n;
}

// Reads a "Max ..." row of /proc/self/limits; returns the soft limit, -1 when unlimited.
double SoftLimit(const std::string& row) {
  std::ifstream in("/proc/self/limits");
  std::string line;
  while (std::getline(in, line)) {
    // The row name must begin the line, and the first word after it is the soft limit: "Max open
    // files  1024  4096  files" gives 1024. A missing row or an unreadable number gives 0.
    if (line.rfind(row, 0) == 0) {
      std::istringstream fields(line.substr(row.size()));
      std::string soft;
      fields >> soft;
      if (soft == "unlimited") return -1;
      try {
        return std::stod(soft);
      } catch (...) {
        return 0;
      }
    }
  }
  return 0;
}

void WriteSimple(std::string& out, const char* name, const char* help, const char* type,
                 double value) {
  AppendFamilyHeader(out, name, help, type);
  out += name;
  out.push_back(' ');
  AppendValue(out, value);
  out.push_back('\n');
}

}  // namespace

// Registers callbacks, not values: each reads /proc when scraped, so the figures are current and
// every family does its own read. Registering twice on one registry changes nothing, since the
// second set is refused as duplicates.
void RegisterProcessCollector(Registry& registry) {
  const std::vector<DynamicFamily> families = {
      {"process_cpu_seconds_total",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_cpu_seconds_total",
                     "Total user and system CPU time spent in seconds.", "counter",
                     ReadProcStat().cpu_seconds);
       }},
      {"process_max_fds",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
                     SoftLimit("Max open files"));
       }},
      {"process_open_fds",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_open_fds", "Number of open file descriptors.", "gauge",
                     CountOpenFds());
       }},
      {"process_resident_memory_bytes",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                     "gauge", ReadProcStat().resident_bytes);
       }},
      {"process_start_time_seconds",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_start_time_seconds",
                     "Start time of the process since unix epoch in seconds.", "gauge",
                     ReadProcStat().start_time);
       }},
      {"process_virtual_memory_bytes",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
                     ReadProcStat().virtual_bytes);
       }},
      {"process_virtual_memory_max_bytes",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_virtual_memory_max_bytes",
                     "Maximum amount of virtual memory available in bytes.", "gauge",
                     SoftLimit("Max address space"));
       }},
  };
  for (const auto& f : families) registry.RegisterDynamic(f);
}

}  // namespace helpers
