// The configuration file's JSON Schema (draft 2020-12), made from the check reference, so that
// editors with a YAML language server check and complete the file as the exporter reads it.
#pragma once

#include <string>
#include <vector>

#include "exporter/check_reference.h"

namespace exporter {

// The schema as indented JSON, ending in a line break.
std::string ConfigSchema(const std::vector<CheckReference>& refs);

}  // namespace exporter
