/*
 * Publishes whether a file was modified within a configured span and how many hours ago that was.
 * Run first opens the file, then gets its modification time through LastModifiedWithin, and sets
 * the two gauges last; a failure in either of the first two steps is logged and ends the run with
 * both gauges untouched. Times are handled as WideNanos since the epoch and narrowed to int64_t
 * only in HoursSince. Init must come before Run, because it stores both gauge pointers.
 */
#include "metrics/host/file_last_modified.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include "metrics/host/path_error.h"
#include "metrics/params.h"
#include "platform/gotime/duration.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
helpers::GaugeHolder is_changed = nullptr;
helpers::GaugeHolder changed_hours_ago = nullptr;

// The open only proves the file can be read; O_NONBLOCK keeps a FIFO from stalling the check.
platform::Result<void> CheckOpens(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // errno is read straight after the failed open, before another call can overwrite it.
  if (fd < 0) return platform::Error{PathErrorText("open", path, errno)};
  ::close(fd);
  return {};
}

// The product is computed as int and still fits, 1,000,000,000 against a limit of 2,147,483,647; a
// further factor needs an int64_t operand, as in kHour.
constexpr int64_t kSecond = 1000 * 1000 * 1000;

WideNanos WideNanosOf(const struct timespec& ts) {
  // Widening the seconds before the multiplication keeps the product in WideNanos. For example, 2
  // s and 500 ns become 2,000,000,500.
  return static_cast<WideNanos>(ts.tv_sec) * kSecond + ts.tv_nsec;
}
}  // namespace

// Uses the real-time clock because file times count from the same epoch; a monotonic clock could
// not be compared with them.
WideNanos WideNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return WideNanosOf(ts);
}

platform::Result<LastModified> LastModifiedWithin(const std::string& path,
                                                  const std::string& before) {
  struct stat st {};
  // stat follows symbolic links, so the time is that of the target, not of the link.
  if (::stat(path.c_str(), &st) != 0) return platform::Error{PathErrorText("stat", path, errno)};
  LastModified result;
  result.mod_time = WideNanosOf(st.st_mtim);
  // A span that does not parse counts as zero.
  const std::chrono::nanoseconds span = ParseDuration(before).value_or(std::chrono::nanoseconds{0});
  // With now at 1000 s and a span of 90 s the cutoff is 910 s: a file modified at 910 s is within
  // the span, one modified at 909 s is not.
  const WideNanos cutoff = WideNow() - span.count();
  // Only the lower end is checked, so a modification time in the future also counts as within.
  result.within = !(result.mod_time < cutoff);
  return result;
}

double HoursSince(WideNanos then, WideNanos now) {
  constexpr int64_t kHour = int64_t{3600} * kSecond;
  // Clamping comes before the cast so that a difference beyond the int64_t range, roughly 292
  // years, ends at the limit instead of wrapping. The result is negative for a time in the future:
  // 90 minutes ahead gives -1 whole hour and -0.5 left over, so -1.5.
  const int64_t d = static_cast<int64_t>(std::clamp<WideNanos>(
      now - then, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
  // Whole hours, then the leftover as a fraction.
  return static_cast<double>(d / kHour) +  // NOLINT(bugprone-integer-division)
         static_cast<double>(d % kHour) / static_cast<double>(kHour);
}

FileLastModified::FileLastModified(Test test, paramsFileLastModified params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewFileLastModified(const Test& test) {
  paramsFileLastModified p;
  // The lower-case "f" is how this message has always read.
  DecodeParamsOrLog(
      test.Params, "paramsfileLastModified",
      {{"component", &p.Component}, {"filepath", &p.Filepath}, {"duration", &p.Duration}});
  return std::make_unique<FileLastModified>(test, std::move(p));
}

void FileLastModified::Init(const std::string& subsystem, const std::string& name_space) {
  // Both gauges share these labels, and Run fills them by position in the same order.
  const std::vector<std::string> labels{"metric_name", "metric_type", "component", "filepath",
                                        "within_last_mins"};
  is_changed_ = helpers::RegisterGaugeVec(subsystem, name_space, "file_changed",
                                          "file_last_modified", is_changed, labels, "File changed");
  changed_hours_ago_ =
      helpers::RegisterGaugeVec(subsystem, name_space, "changed_hours_ago", "file_last_modified",
                                changed_hours_ago, labels, "File last modified at ");
}

void FileLastModified::Run(TickerTime /*tick*/) {
  // stat needs no read permission on the file itself, so without this step an unreadable file
  // would still be published.
  if (const platform::Result<void> opens = CheckOpens(params_.Filepath); !opens) {
    helpers::Logobj().Error(helpers::Sprintln({"File open error :", opens.error()}));
    return;
  }
  const platform::Result<LastModified> modified =
      LastModifiedWithin(params_.Filepath, params_.Duration);
  if (!modified) {
    helpers::Logobj().Error("Error getting file info: " + modified.error());
    return;
  }
  const std::vector<std::string> labels{test_.Name, test_.Type, params_.Component, params_.Filepath,
                                        params_.Duration};
  const int changed = modified->within ? 1 : 0;
  is_changed_->Set(labels, changed);
  // The clock is read a second time here, slightly later than in LastModifiedWithin, so right at
  // the edge of the span the two gauges may rest on different instants.
  const double hours = HoursSince(modified->mod_time, WideNow());
  changed_hours_ago_->Set(labels, hours);
  helpers::Logobj().Debug("file_last_modified", {{"name", test_.Name},
                                                 {"type", test_.Type},
                                                 {"is_changed", changed},
                                                 {"changed_hours_ago", hours}});
}

std::map<std::string, helpers::GaugeVec*> FileLastModified::Values() const {
  // The first key is is_changed, although Init registers that gauge as file_changed.
  return {{"is_changed", is_changed_}, {"changed_hours_ago", changed_hours_ago_}};
}

const CheckDoc& FileLastModifiedDoc() {
  // A function-local static is built on the first call and then kept, so callers may hold on to
  // the reference.
  static const CheckDoc doc{
      .group = "files",
      .summary = "whether a file was modified within a span, and how many hours ago",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
              {"filepath", "path of the file (a directory works too)",
               "the open fails: nothing is published"},
              {"duration",
               "how far back a modification still counts as recent; a span: decimal numbers with "
               "units ns, us, ms, s, m, h (90s, 5m, 1h30m, 1.5h); 0 alone is the zero span",
               "read as the zero span: file_changed is 0 for any past modification"},
          },
      .gauges =
          {
              {"file_changed", "1 when the last modification lies within `duration`, else 0"},
              {"changed_hours_ago", "hours since the last modification, with fraction"},
          },
      .reads = "the file's modification time; no command",
      .notes = "A `duration` that is not a span is silently the zero span.",
  };
  return doc;
}

}  // namespace metrics
