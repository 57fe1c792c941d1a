// The words of the check reference (--describe, the README's check section, the man page and the
// configuration schema). Each check keeps its entry beside its decoding table; the keys, their
// kinds and the gauges' names, help texts and labels are read from the code itself (the decoding
// table and Init), so the entry holds only what the code cannot say.
#pragma once

#include <string_view>
#include <vector>

namespace metrics {

struct ParamDoc {
  std::string_view key;      // as in the decoding table
  std::string_view meaning;  // what the value is and how it is used
  std::string_view absent;   // what an absent or empty value does
};

struct GaugeDoc {
  std::string_view gauge;   // the name without the namespace prefix
  std::string_view values;  // what the value says
};

struct CheckDoc {
  std::string_view group;    // a heading the README and --describe sort types under
  std::string_view summary;  // one line: what the check tells
  std::vector<ParamDoc> params;
  std::vector<GaugeDoc> gauges;
  std::string_view reads;  // the commands run and the files and services read
  std::string_view notes;  // what operators trip on; may be empty
};

}  // namespace metrics
