// The check reference: every check type with its parameters and gauges, as --describe, the
// README, the man page and the configuration schema show it. The words come from each check's
// CheckDoc; the parameter keys and kinds from its decoding table and the gauges (name, help,
// labels) from what its Init registers, so the reference says what the code does.
#pragma once

#include <string>
#include <vector>

namespace exporter {

struct ParamReference {
  std::string key;
  bool integer = false;  // decoded as a whole number; otherwise text
  std::string meaning;
  std::string absent;
};

struct GaugeReference {
  std::string name;  // as exposed, with the namespace prefix
  std::string help;
  std::vector<std::string> labels;  // the variable labels in order; "subsystem" is constant
  std::string values;
};

struct CheckReference {
  std::string type;
  std::string group;
  std::string summary;
  std::vector<ParamReference> params;  // in decoding-table order
  std::vector<GaugeReference> gauges;  // in registration order
  std::string reads;
  std::string notes;
};

// Every check type, in reference order. Builds a check of each type and runs its Init, which
// registers its gauges in the default registry: callers silence the loggers first (a check that
// cannot prepare logs a fatal entry from Init) and call this once per process.
std::vector<CheckReference> BuildCheckReference(const std::string& name_space);

// The keys one type's decoding table decodes, in table order (empty for an unknown type).
std::vector<ParamReference> DecodedParams(const std::string& type);

}  // namespace exporter
