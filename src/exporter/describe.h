// --describe: the check reference on standard output, as text for a terminal (the list of types,
// or one type's full entry), as the README's Markdown or the man page's roff section (which
// scripts/gen-reference.sh writes into those files), or as the configuration file's JSON Schema.
#pragma once

#include <string>
#include <vector>

#include "exporter/check_reference.h"

namespace exporter {

struct DescribeRequest {
  std::string type;             // empty: every type
  std::string format = "text";  // text, markdown, man or schema
  std::string name_space = "korrin_exporter";
};

// Prints what was asked for; 0, or 1 with a message on standard error for an unknown type or
// format.
int Describe(const DescribeRequest& request);

std::string DescribeList(const std::vector<CheckReference>& refs);
std::string DescribeType(const CheckReference& ref);
std::string ReferenceMarkdown(const std::vector<CheckReference>& refs);
std::string ReferenceMan(const std::vector<CheckReference>& refs);

}  // namespace exporter
