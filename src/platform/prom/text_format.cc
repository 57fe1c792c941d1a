#include "platform/prom/text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "platform/text/format.h"

namespace helpers {

namespace {

bool IsNameStart(char c, bool allow_colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':');
}

bool IsValidName(const std::string& name, bool allow_colon) {
  if (name.empty() || !IsNameStart(name[0], allow_colon)) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return IsNameStart(c, allow_colon) || (c >= '0' && c <= '9'); });
}

void AppendEscaped(std::string& out, std::string_view text, bool escape_quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (escape_quote) {
          out += "\\\"";
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

void AppendFamilyHeader(std::string& out, const std::string& name, const std::string& help,
                        const char* type) {
  out += "# HELP ";
  out += name;
  out.push_back(' ');
  AppendEscaped(out, ToValidUtf8(help), false);
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += type;
  out.push_back('\n');
}

void AppendLabelValue(std::string& out, const std::string& value) {
  AppendEscaped(out, IsValidUtf8(value) ? value : ToValidUtf8(value), true);
}

bool IsValidMetricName(const std::string& name) { return IsValidName(name, true); }
bool IsValidLabelName(const std::string& name) { return IsValidName(name, false); }

char* WriteValue(char* buf, double v) {
  char* const end = buf + kMaxValueText;
  // Whole numbers below 1e6 are by far the most common value and print as plain integers.
  // (Negative zero is written "0", as Prometheus' own clients do.)
  if (v >= -999999 && v <= 999999 && v == std::trunc(v)) {
    return std::to_chars(buf, end, static_cast<int64_t>(v)).ptr;
  }
  if (!std::isfinite(v)) {
    const std::string_view text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    return std::copy(text.begin(), text.end(), buf);
  }
  // The shortest digits that read back as v, as Go's 'g' form with the shortest precision
  // spells them: plain decimals when the first digit's exponent is in [-4, 6), else the exponent
  // form with at least two exponent digits ("1.5e-05", "1.7e+09"), which is what to_chars
  // writes in each form. Those shortest digits stay on v's side of 1e-4 and 1e6, so comparing
  // v itself picks the same form.
  const double magnitude = std::fabs(v);
  const auto form = magnitude >= 1e-4 && magnitude < 1e6 ? std::chars_format::fixed
                                                         : std::chars_format::scientific;
  return std::to_chars(buf, end, v, form).ptr;
}

void AppendValue(std::string& out, double v) {
  char buf[kMaxValueText];
  out.append(buf, WriteValue(buf, v));
}

}  // namespace helpers
