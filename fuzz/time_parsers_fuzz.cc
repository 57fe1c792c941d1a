// Feeds arbitrary texts to the time-layout and span readers. The first byte picks the layout
// (past the sixteen names: the empty layout); the rest is the text.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/logs/line_stamp.h"
#include "metrics/logs/run_window.h"
#include "platform/gotime/duration.h"
#include "platform/gotime/layout.h"
#include "platform/gotime/time.h"
#include "platform/text/textutil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with summer time makes the host-zone lookups take their longer paths.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<std::string> layouts = [] {
    std::vector<std::string> out;
    for (const auto& [name, layout] : metrics::timeFormatMap()) out.push_back(layout);
    out.push_back("");
    return out;
  }();
  const std::string& layout = layouts[data[0] % layouts.size()];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  for (const auto zone : {metrics::DefaultZone::kUTC, metrics::DefaultZone::kLocal}) {
    const platform::Result<metrics::Time> t = metrics::ParseTime(layout, text, zone);
    if (t.ok()) {
      if (!t.error().empty()) __builtin_trap();
      (void)t->String();
      const metrics::Time moved = t->AddYears(2026);
      (void)moved.String();
      (void)metrics::InTimeSpan(*t, moved, metrics::Time::Now());
    } else if (t.error().rfind("parsing time ", 0) != 0) {
      __builtin_trap();
    }
  }
  (void)metrics::ParseBracketOrFirstField(layout, metrics::BracketOrFirstFieldStamp(text));
  (void)metrics::ParseTime(layout, metrics::FirstFieldStamp(text), metrics::DefaultZone::kUTC);

  // A span that reads back must survive its own text form.
  if (const auto span = metrics::ParseDuration(text); span.ok()) {
    const std::string shown = metrics::FormatDuration(*span);
    const auto again = metrics::ParseDuration(shown);
    if (!again.ok() || *again != *span) __builtin_trap();
    (void)metrics::ComputeRunWindow(*span);
  }
  (void)platform::Fields(text);
  (void)platform::ScanLines(text);
  return 0;
}
