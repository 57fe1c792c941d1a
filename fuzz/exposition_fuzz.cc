// Feeds arbitrary label values and values to the exposition writer; whatever they hold, the
// scrape body must read back as valid text format with every series once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/prom/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Records separated by 0x1e: three label values, then eight bytes of a double.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> records = fuzzing::SplitOn(input, '\x1e');
  helpers::Registry registry;
  helpers::GaugeVec gauge("korrin_exporter_fuzz", "Help with \\ and \n in it.",
                          {{"subsystem", records[0]}}, {"metric_name", "component", "zeta"});
  helpers::GaugeVec counter("korrin_exporter_fuzz_total", "Counted.", {}, {"code"},
                            helpers::GaugeVec::Kind::kCounter);
  for (size_t r = 1; r < records.size(); ++r) {
    const std::string& rec = records[r];
    std::vector<std::string> labels = fuzzing::SplitOn(rec, '\x1f');
    double value = 0;
    if (labels.back().size() >= sizeof value) {
      std::memcpy(&value, labels.back().data() + labels.back().size() - sizeof value, sizeof value);
    }
    labels.resize(3);
    gauge.Set(labels, value);
    counter.Add({labels[0]}, value);
    if (gauge.Get(labels) != value && value == value) std::abort();  // NaN aside, reads back
  }
  if (!registry.Register(&gauge) || !registry.Register(&counter)) return 0;
  const std::string body = registry.Expose();
  std::string why;
  if (!fuzzing::ReadExposition(body, &why)) {
    std::fprintf(stderr, "unreadable exposition: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
