/*
 * Keeps the exporter's figures about itself and its tests, and gives them out as metric families
 * and status rows. Runs report into a TestRecord; SelfMetrics holds bare pointers to attached
 * records, reads them into one snapshot when a scrape asks for a per-test family, and serves the
 * scrape's other per-test families from it. TestTable shares ownership of the records and turns
 * them into statuses. LastErrorHook hands an error entry to the record it names or, failing that,
 * to the test running on the thread. A record must be detached, at the latest by its destructor,
 * while its SelfMetrics still exists.
 */
#include "exporter/self_metrics.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "korrin_version.h"
#include "platform/process/command_runner.h"
#include "platform/prom/text_format.h"
#include "platform/text/format.h"

namespace exporter {
namespace {

std::string FullName(const std::string& name_space, const std::string& name) {
  return name_space.empty() ? name : name_space + "_" + name;
}

// Logs a family the registry refused (a namespace that is not a valid name prefix).
bool Registered(const platform::Result<void>& result) {
  if (!result) {
    helpers::Logobj().Error("Unable to register the exporter's own metrics",
                            {{"err", result.error()}});
  }
  // RegisterPerTest uses this answer to keep a refused family out of registered_; the other
  // callers need only the log entry.
  return result.ok();
}

std::unique_ptr<helpers::GaugeVec> Family(helpers::Registry& registry, const std::string& name,
                                          const std::string& help, helpers::LabelPairs constant,
                                          std::vector<std::string> labels,
                                          helpers::GaugeVec::Kind kind) {
  auto vec =
      std::make_unique<helpers::GaugeVec>(name, help, std::move(constant), std::move(labels), kind);
  // The registry gets a bare pointer and the caller owns the family. A refused one is returned all
  // the same, so later Set calls still have an object to work on.
  Registered(registry.Register(vec.get()));
  return vec;
}

// True when the value can be written between quotes byte for byte: valid UTF-8 with nothing to
// escape. An empty value passes.
bool IsPlainLabelValue(const std::string& value) {
  return helpers::IsValidUtf8(value) && value.find_first_of("\\\n\"") == std::string::npos;
}

// One mutex for the last_error_ strings of all records; the run counters and times are atomics and
// do without it.
std::mutex& LastErrorMutex() {
  static std::mutex mu;
  return mu;
}

// The record of the test whose run this thread is in (RunningTestScope).
thread_local TestRecord* running_test = nullptr;

double Seconds(int64_t ns) {
  return std::chrono::duration<double>(std::chrono::nanoseconds(ns)).count();
}

}  // namespace

std::string BuildRevision() { return platform::kRevision; }

SelfMetrics::SelfMetrics(const std::string& subsystem, const std::string& name_space,
                         helpers::Registry& registry, bool per_test_families) {
  // Built before any family is registered, since a scrape may call the writers from then on. It
  // closes each per-test row: subsystem s gives subsystem="s"} and a space, ready for the value.
  subsystem_label_ = "subsystem=\"";
  helpers::AppendLabelValue(subsystem_label_, subsystem);
  subsystem_label_ += "\"} ";
  const auto per_test = [&](const char* name, const char* help, const char* type, PerTest which) {
    if (per_test_families) RegisterPerTest(registry, FullName(name_space, name), help, type, which);
  };
  per_test("test_last_run_timestamp_seconds",
           "Time the test's last run started, in seconds since the epoch.", "gauge",
           PerTest::kLastRun);
  per_test("test_last_run_duration_seconds", "How long the test's last run took, in seconds.",
           "gauge", PerTest::kLastDuration);
  per_test("test_runs_total", "Runs of the test that finished.", "counter", PerTest::kRuns);
  per_test("test_ticks_dropped_total",
           "Ticks dropped because the test's previous run was still going.", "counter",
           PerTest::kDropped);
  per_test("test_timeouts_total",
           "Runs of the test whose command was stopped at the test's timeout.", "counter",
           PerTest::kTimeouts);
  using Kind = helpers::GaugeVec::Kind;
  build_info = Family(registry, FullName(name_space, "build_info"),
                      "A metric with a constant '1' value labelled by the exporter's version and "
                      "the revision it was built from.",
                      {}, {"version", "revision"}, Kind::kGauge);
  build_info->Set({platform::kVersion, BuildRevision()}, 1);
  reload_ok =
      Family(registry, FullName(name_space, "config_last_reload_successful"),
             "Whether the last configuration reload attempt was successful.", {}, {}, Kind::kGauge);
  reload_time =
      Family(registry, FullName(name_space, "config_last_reload_success_timestamp_seconds"),
             "Timestamp of the last successful configuration reload.", {}, {}, Kind::kGauge);
  web_reload_ok = Family(registry, FullName(name_space, "web_config_last_reload_successful"),
                         "Whether the last reload of the web configuration file was successful.",
                         {}, {}, Kind::kGauge);
  web_reload_time =
      Family(registry, FullName(name_space, "web_config_last_reload_success_timestamp_seconds"),
             "Timestamp of the last successful reload of the web configuration file.", {}, {},
             Kind::kGauge);
}

void SelfMetrics::ReloadResult(bool ok, std::chrono::system_clock::time_point when) {
  reload_ok->Set({}, ok ? 1 : 0);
  // A failed reload leaves the timestamp alone, so it still tells when a reload last worked.
  if (ok) {
    reload_time->Set({}, std::chrono::duration<double>(when.time_since_epoch()).count());
  }
}

void SelfMetrics::WebReloadResult(bool ok, std::chrono::system_clock::time_point when) {
  web_reload_ok->Set({}, ok ? 1 : 0);
  if (ok) {
    web_reload_time->Set({}, std::chrono::duration<double>(when.time_since_epoch()).count());
  }
}

// These gauges store nothing: each scrape calls the function for the current value. So
// worker_threads must be callable from the scraping thread, and whatever it refers to must last as
// long as the registration.
void SelfMetrics::RegisterPool(const std::string& name_space,
                               std::function<size_t()> worker_threads,
                               helpers::Registry& registry) {
  const auto family = [&](const char* name, const char* help, std::function<size_t()> read) {
    const std::string full = FullName(name_space, name);
    std::string header;
    helpers::AppendFamilyHeader(header, full, help, "gauge");
    Registered(registry.RegisterDynamic(
        {full, [full, header, read = std::move(read)](std::string& out, std::vector<size_t>*) {
           out += header;
           out += full;
           out.push_back(' ');
           helpers::AppendValue(out, static_cast<double>(read()));
           out.push_back('\n');
         }}));
  };
  family("worker_threads", "Threads of the pool that runs the tests.", std::move(worker_threads));
  family("commands_running", "Commands the tests started that are still running.",
         helpers::CommandsRunning);
}

void SelfMetrics::RegisterPerTest(helpers::Registry& registry, const std::string& name,
                                  const std::string& help, const char* type, PerTest which) {
  std::string header;
  helpers::AppendFamilyHeader(header, name, help, type);
  if (!Registered(
          registry.RegisterDynamic({name, [this, row_start = name + "{metric_name=\"", header,
                                           which](std::string& out, std::vector<size_t>* cuts) {
                                      WritePerTest(row_start, header, which, out, cuts);
                                    }}))) {
    return;
  }
  // The bit is set only for an accepted family: a refused one is never written, so waiting for its
  // bit would keep the readings forever. The registry is called before mu_ is taken, as the writer
  // takes mu_ itself.
  std::lock_guard<std::mutex> lock(mu_);
  registered_ |= Bit(which);
}

// Writes one family from readings shared by the scrape's per-test families, so their rows describe
// the same moment. mu_ is held throughout, so no record can be detached while it is being read.
void SelfMetrics::WritePerTest(const std::string& row_start, const std::string& header,
                               PerTest which, std::string& out, std::vector<size_t>* cuts) const {
  std::lock_guard<std::mutex> lock(mu_);
  const uint8_t bit = Bit(which);
  // A bit already set means another scrape has begun, so the records are read again. With five
  // families registered, the first call reads and the next four reuse. When two scrapes
  // interleave, a refresh by one also serves the rest of the other.
  if (readings_.written == 0 || (readings_.written & bit) != 0) ReadRecords();
  readings_.written |= bit;
  size_t written = 0;
  bool series_written = false;  // for the rows of this row's name and type
  uint32_t labels_start = 0;
  for (const Reading& row : readings_.rows) {
    const std::string_view labels(readings_.labels.data() + labels_start,
                                  row.labels_end - labels_start);
    // Labels of all rows lie end to end in one string, and a row starts where the one before
    // ended: with ends 19 and 38, the second row has bytes 19 to 37. The start must move on before
    // the continue below, or the next row would include a skipped row's labels.
    labels_start = row.labels_end;
    // Sorting puts equal series side by side, and which one stands is settled per family. If the
    // first of two equal records never ran, the second supplies the last-run rows while the first
    // still supplies the counters.
    if (!row.same_series) series_written = false;
    // Two records of one name and type would be one series twice: the first one stands.
    if ((row.present & bit) == 0 || series_written) continue;
    series_written = true;
    // The header waits for the first row, so a family without values writes nothing.
    if (written == 0) out += header;
    out += row_start;
    out += labels;
    out += subsystem_label_;
    helpers::AppendValue(out, row.values[static_cast<size_t>(which)]);
    out.push_back('\n');
    ++written;
    // Cuts fall after fixed numbers of this family's rows, so text growing earlier in the scrape
    // does not change which rows share a piece, and unchanged pieces can be reused.
    if (cuts != nullptr && written % helpers::GaugeVec::kSeriesPerCut == 0) {
      cuts->push_back(out.size());
    }
  }
  // Once each registered family has been written, the readings are let go and the next scrape
  // reads afresh.
  if ((readings_.written & registered_) == registered_) readings_ = Readings{};
}

// Call with mu_ held: although const, it sorts records_ and refills readings_.
void SelfMetrics::ReadRecords() const {
  if (!sorted_) {
    // Stable, so among records of one name and type the one attached first stays first.
    std::stable_sort(records_.begin(), records_.end(), TestRecord::SeriesBefore);
    sorted_ = true;
  }
  readings_.written = 0;
  readings_.labels.clear();
  readings_.rows.clear();
  readings_.rows.reserve(records_.size());
  const TestRecord* previous = nullptr;
  for (const TestRecord* record : records_) {
    Reading row;
    // After sorting, previous never comes after record; if it does not come before it either, the
    // two are the same series.
    row.same_series = previous != nullptr && !TestRecord::SeriesBefore(previous, record);
    previous = record;
    for (size_t i = 0; i < kPerTestFamilies; ++i) {
      const std::optional<double> value = record->Value(static_cast<PerTest>(i));
      // The unset bit makes WritePerTest skip this row for that family, rather than show 0.
      if (!value) continue;
      row.present |= Bit(static_cast<PerTest>(i));
      row.values[i] = *value;
    }
    record->AppendLabels(readings_.labels);
    row.labels_end = static_cast<uint32_t>(readings_.labels.size());
    readings_.rows.push_back(row);
  }
}

void SelfMetrics::Attach(TestRecord* record) {
  std::lock_guard<std::mutex> lock(mu_);
  // The order holds only if the new record comes strictly after the last one, so records attached
  // in order cost no sort.
  if (!records_.empty() && !TestRecord::SeriesBefore(records_.back(), record)) sorted_ = false;
  records_.push_back(record);
}

// Waits for a family being written, so once this returns no scrape uses the pointer. Erasing keeps
// the others in order, so sorted_ stays as it is.
void SelfMetrics::Detach(TestRecord* record) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = std::find(records_.begin(), records_.end(), record);
  if (it != records_.end()) records_.erase(it);
}

// Attach comes last because it compares the new record through name_, type_ and plain_labels_.
// Members are initialised in declaration order, so name_ and type_ must be declared before
// plain_labels_.
TestRecord::TestRecord(SelfMetrics* metrics, const metrics::Test& test,
                       std::shared_ptr<metrics::Metric> check)
    : metrics_(metrics),
      name_(test.Name),
      type_(test.Type),
      freq_(test.Freq),
      timeout_(test.Timeout),
      plain_labels_(IsPlainLabelValue(name_) && IsPlainLabelValue(type_)),
      check_(std::move(check)) {
  // Counters show 0 from now on so rate() sees the first increment; the last-run families
  // appear with the first run.
  metrics_->Attach(this);
}

TestRecord::~TestRecord() { Detach(); }

// Orders by name, then type, as cleaned to valid UTF-8. Names that differ only in invalid bytes
// can become equal once cleaned and must then count as one series. Two plain records skip the
// copies.
bool TestRecord::SeriesBefore(const TestRecord* a, const TestRecord* b) {
  if (a->plain_labels_ && b->plain_labels_) {
    return std::tie(a->name_, a->type_) < std::tie(b->name_, b->type_);
  }
  const auto key = [](const TestRecord* r) {
    return std::make_pair(helpers::ToValidUtf8(r->name_), helpers::ToValidUtf8(r->type_));
  };
  return key(a) < key(b);
}

// Ends after a comma, for subsystem_label_ to follow. Name a and type b give a",metric_type="b",
// which is 19 bytes.
void TestRecord::AppendLabels(std::string& out) const {
  if (plain_labels_) {
    out += name_;
    out += "\",metric_type=\"";
    out += type_;
  } else {
    helpers::AppendLabelValue(out, name_);
    out += "\",metric_type=\"";
    helpers::AppendLabelValue(out, type_);
  }
  out += "\",";
}

std::optional<double> TestRecord::Value(SelfMetrics::PerTest which) const {
  using PerTest = SelfMetrics::PerTest;
  switch (which) {
    case PerTest::kLastRun:
    case PerTest::kLastDuration: {
      // Acquire pairs with the release store in RunFinished: whoever sees a start time also sees
      // that run's duration, or a later one.
      const int64_t started = last_run_ns_.load(std::memory_order_acquire);
      if (started == kNeverRan) return std::nullopt;
      return Seconds(which == PerTest::kLastRun ? started : last_duration_ns_.load());
    }
    case PerTest::kRuns:
      return static_cast<double>(runs_.load());
    case PerTest::kDropped:
      return static_cast<double>(dropped_.load());
    case PerTest::kTimeouts:
      return static_cast<double>(timeouts_.load());
  }
  return std::nullopt;
}

void TestRecord::RunFinished(std::chrono::system_clock::time_point start,
                             std::chrono::nanoseconds took, bool timed_out) {
  // A detached record is no longer written out, so a run racing its Detach changes nothing seen.
  if (!attached_) return;
  // The duration must be stored before the start time, or a first run could show a time with no
  // duration yet. The counters follow separately, so a reader in between can see the new time with
  // the old count.
  last_duration_ns_.store(took.count());
  last_run_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(),
      std::memory_order_release);
  ++runs_;
  if (timed_out) ++timeouts_;
}

void TestRecord::TicksDropped(uint64_t n) {
  if (attached_) dropped_ += n;
}

void TestRecord::RecordError(std::string line) {
  std::lock_guard<std::mutex> lock(LastErrorMutex());
  if (attached_) last_error_ = std::move(line);
}

// The exchange lets one caller through, so an explicit Detach followed by the destructor's removes
// the record once.
void TestRecord::Detach() {
  if (attached_.exchange(false)) metrics_->Detach(this);
}

// Figures are loaded one by one while runs go on, so a run ending meanwhile may show in some and
// not in others. A test that never ran keeps the default last_run and last_duration.
TestStatus TestRecord::Status() const {
  TestStatus status;
  status.name = name_;
  status.type = type_;
  status.freq = freq_;
  status.timeout = timeout_;
  const int64_t started = last_run_ns_.load(std::memory_order_acquire);
  if (started != kNeverRan) {
    status.last_run = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(started)));
    status.last_duration = Seconds(last_duration_ns_.load());
  }
  status.runs = runs_.load();
  status.dropped = dropped_.load();
  status.timeouts = timeouts_.load();
  std::lock_guard<std::mutex> lock(LastErrorMutex());
  status.last_error = last_error_;
  return status;
}

void TestTable::Set(std::vector<std::shared_ptr<TestRecord>> records) {
  std::lock_guard<std::mutex> lock(mu_);
  // An old record with no other owner is destroyed here, under mu_, and its Detach takes the
  // SelfMetrics mutex inside this one. Taking the two in the opposite order elsewhere could
  // deadlock.
  records_ = std::move(records);
}

void TestTable::Add(std::shared_ptr<TestRecord> record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(record));
}

std::vector<TestStatus> TestTable::Statuses() const {
  std::vector<std::shared_ptr<TestRecord>> records;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copied shares keep records and their checks alive, so the slower work below runs without
    // holding up Set, Add or RecordError.
    records = records_;
  }
  std::vector<const metrics::Metric*> checks;
  for (const auto& r : records) {
    // A record without a check is left out of the index but still gets its status row.
    if (r->check_ != nullptr) checks.push_back(r->check_.get());
  }
  const SeriesIndex series(checks);
  std::vector<TestStatus> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    out.push_back(r->Status());
    out.back().series = series.Of(r->Name());
  }
  return out;
}

// The first record of that name gets the line. False means there is none, and LastErrorHook then
// turns to the running test.
bool TestTable::RecordError(const std::string& name, std::string line) {
  std::shared_ptr<TestRecord> record;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_) {
      if (r->Name() == name) {
        record = r;
        break;
      }
    }
  }
  if (!record) return false;
  record->RecordError(std::move(line));
  return true;
}

// Scopes may nest: each puts back the record it found, so they must end on the thread they began
// on, innermost first. The record must outlive its scope.
RunningTestScope::RunningTestScope(TestRecord* record) : previous_(running_test) {
  running_test = record;
}

RunningTestScope::~RunningTestScope() { running_test = previous_; }

platform::Result<void> LastErrorHook::Fire(const helpers::Entry& entry,
                                           const std::string& /*formatted*/) {
  if (entry.level > helpers::Level::kError) return {};
  const auto named = std::find_if(entry.fields.begin(), entry.fields.end(),
                                  [](const auto& field) { return field.first == "name"; });
  // With neither a name nor a running test no record could take the line, so it is not even
  // formatted.
  if (named == entry.fields.end() && running_test == nullptr) return {};
  std::string line = helpers::FormatEntry(entry, false);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  // A `name` that is no test's (a pod's, a file's) leaves the entry to the running test.
  if (named != entry.fields.end() && table_->RecordError(named->second.Text(), line)) return {};
  // The table was given a copy, so line is still whole here. Without a running test it is dropped.
  if (running_test != nullptr) running_test->RecordError(std::move(line));
  return {};
}

}  // namespace exporter
