/*
 * Counts the files of a directory by leaving the work to the shell: FileCountCommand builds an ls
 * or find line that ends in wc -l, and Run executes it and publishes the printed number. The
 * configured span selects the form, zero giving the ls listing and anything else a find with an
 * age test. The span text is parsed again on each run, and text that does not parse ends the run
 * before anything is published. Init must come first, since it stores the gauge pointer that Run
 * uses.
 */
#include "metrics/host/file_count.h"

#include <cstdio>

#include "helpers/host_facts.h"
#include "metrics/params.h"
#include "platform/gotime/duration.h"
#include "platform/log/log.h"
#include "platform/process/command_runner.h"
#include "platform/text/strconv.h"

namespace metrics {

namespace {
helpers::GaugeHolder files_count = nullptr;

// Gives "*.wav" for "wav", and an empty string when no name filter is wanted. The comparison with
// "all" is case-sensitive, so "All" becomes "*.All".
std::string Pattern(const std::string& filetype) {
  if (filetype.empty() || filetype == "all") return "";
  return "*." + filetype;
}

// Whole minutes plus the leftover as a fraction (exact for spans a double cannot hold whole).
double Minutes(std::chrono::nanoseconds span) {
  constexpr int64_t kMinute = int64_t{60} * 1000 * 1000 * 1000;
  const int64_t d = span.count();
  // For 90s, d / kMinute is 1 and the leftover 30s is half a minute, which gives 1.5.
  return static_cast<double>(d / kMinute) +  // NOLINT(bugprone-integer-division): whole part
         static_cast<double>(d % kMinute) / static_cast<double>(kMinute);
}

// Rounded at single precision to a whole number, ties to the even neighbour (90s -> "2",
// 30s -> "0"); printf rounds the exact binary value that way.
std::string MinutesText(double minutes) {
  // The longest span that fits in 64-bit nanoseconds is about 153.7 million minutes, nine digits
  // and a possible sign, so the buffer has ample room.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(static_cast<float>(minutes)));
  return buf;
}

}  // namespace

std::string FileCountCommand(const std::string& dir, const std::string& filetype,
                             std::chrono::nanoseconds modified_before) {
  const std::string pattern = Pattern(filetype);
  // The form is chosen from this unrounded value. A span of 10s is about 0.17 minutes, which is
  // not zero, so it takes the find form even though its text is rounded to "-mmin +0".
  const double minutes = Minutes(modified_before);
  // Directory and pattern are the operator's own configuration and go in as written; the ls
  // form appends the pattern directly, so a directory meant for a pattern ends with "/".
  if (minutes == 0) return "ls " + dir + pattern + " | wc -l";
  // This form counts regular files only and descends into subdirectories, whereas the ls form
  // counts the names that ls prints, directories included. For "/rec/", "wav" and 5m the result is
  // "find /rec/ -mindepth 1 -type f -mmin +5 -name *.wav | wc -l".
  std::string line = "find " + dir + " -mindepth 1 -type f -mmin +" + MinutesText(minutes);
  if (!pattern.empty()) line += " -name " + pattern;
  return line + " | wc -l";
}

FileCount::FileCount(Test test, paramsFileCount params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewFileCount(const Test& test) {
  paramsFileCount p;
  // The span is kept as text here, because Run needs it both for parsing and as a label value.
  DecodeParamsOrLog(test.Params, "paramsFileCount",
                    {{"component", &p.Component},
                     {"directory", &p.Dir},
                     {"filetype", &p.Filetype},
                     {"modifiedBefore", &p.CutoffTime}});
  return std::make_unique<FileCount>(test, std::move(p));
}

void FileCount::Init(const std::string& subsystem, const std::string& name_space) {
  files_count_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "file_count", "file_count", files_count,
      {"metric_name", "metric_type", "component", "directory_name", "filetype", "modified_ago"},
      "Number of files");
}

void FileCount::Run(TickerTime /*tick*/) {
  const platform::Result<std::chrono::nanoseconds> span = ParseDuration(params_.CutoffTime);
  // Returning here makes no Set call, so this run leaves the gauge as it was.
  if (!span) {
    helpers::Logobj().Error("Unable to parse duration.",
                            {{"name", test_.Name}, {"type", test_.Type}, {"err", span.error()}});
    return;
  }
  const std::string line = FileCountCommand(params_.Dir, params_.Filetype, *span);
  const helpers::CommandResult r = helpers::Runner().Run({"/bin/sh", "-c", line});
  // A shell reports the status of the last command in a pipe, here wc, so a failing ls or find
  // does not lead into this branch.
  if (r.FailedByExitStatus()) {
    helpers::Logobj().Error("Unable to execute `ls` command", {{"name", test_.Name},
                                                               {"type", test_.Type},
                                                               {"err", r.ErrorText()},
                                                               {"exitCode", r.exit_status}});
    return;
  }
  // The pipeline ends in wc, so a missing directory or an unmatched pattern reads as 0.
  const int64_t count = platform::ParseInt64(TrimSpace(r.output)).value_or(0);
  // Directory, filetype and span go in as configured, not normalized: "60s" and "1m" count the
  // same files but produce different label values. The order must match the label names in Init.
  files_count_->Set({test_.Name, test_.Type, params_.Component, params_.Dir, params_.Filetype,
                     params_.CutoffTime},
                    static_cast<double>(count));
  helpers::Logobj().Debug("files_count",
                          {{"name", test_.Name}, {"type", test_.Type}, {"count", count}});
  // Files left behind on a recorder are worth a warning.
  if (params_.Component == "tovrel" && count > 0) {
    // The logged fileType is the pattern, such as "*.wav", and is empty when all files are
    // counted.
    helpers::Logobj().Warn("files_count",
                           {{"fileType", Pattern(params_.Filetype)}, {"count", count}});
  }
}

std::map<std::string, helpers::GaugeVec*> FileCount::Values() const {
  return {{"file_count", files_count_}};
}

const CheckDoc& FileCountDoc() {
  static const CheckDoc doc{
      .group = "files",
      .summary =
          "how many files a directory holds, optionally of one extension and older than a span",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
              {"directory",
               "the directory, inserted into a shell line as written; for the listing form "
               "(modifiedBefore 0) end it with \"/\"",
               "empty text in the shell line"},
              {"filetype", "file extension without the dot (wav); counts only `*.EXT`",
               "every file (as does \"all\")"},
              {"modifiedBefore",
               "count only files older than this; a span: decimal numbers with units ns, us, ms, "
               "s, m, h (90s, 5m, 1h30m, 1.5h); 0 alone is the zero span; the zero span switches "
               "to a plain `ls` listing",
               "not a span: \"Unable to parse duration.\" on every run and nothing is published"},
          },
      .gauges =
          {
              {"file_count",
               "number of lines the counting pipeline printed (0 also for a missing directory)"},
          },
      .reads =
          "runs through `/bin/sh -c` either `find DIR -mindepth 1 -type f -mmin +MINUTES [-name "
          "*.EXT] | wc -l` or, with modifiedBefore 0, `ls DIR*.EXT | wc -l`",
      .notes =
          "`filetype` is an extension, not a pattern: `wav` counts `*.wav`, and the listing form "
          "appends `*.wav` to `directory` directly. A missing directory counts 0. With `component` "
          "\"tovrel\" a count above 0 also logs a warning.",
  };
  return doc;
}

}  // namespace metrics
