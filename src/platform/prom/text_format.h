// Pieces of the Prometheus text exposition format: names, label values, numbers, family headers.
#pragma once

#include <cstddef>
#include <string>

namespace helpers {

bool IsValidMetricName(const std::string& name);
bool IsValidLabelName(const std::string& name);
// Appends v the way Prometheus' text format spells it ("1", "12.300000190734863", "NaN", "+Inf").
void AppendValue(std::string& out, double v);
// The room WriteValue needs.
constexpr size_t kMaxValueText = 32;
// Writes v as AppendValue does into buf (kMaxValueText bytes); returns the end of the text.
char* WriteValue(char* buf, double v);
// Appends a family's "# HELP" and "# TYPE" (type "gauge" or "counter") lines.
void AppendFamilyHeader(std::string& out, const std::string& name, const std::string& help,
                        const char* type);
// Appends a label value as it goes between the quotes: invalid UTF-8 replaced by U+FFFD,
// backslash, newline and double quote escaped.
void AppendLabelValue(std::string& out, const std::string& value);

}  // namespace helpers
