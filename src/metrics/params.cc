#include "metrics/params.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <regex>
#include <vector>

#include "helpers/format.h"

namespace metrics {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsQuoted(const YAML::Node& n) { return n.Tag() == "!"; }

std::string GoTypeName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "map[string]interface {}";
    case YAML::NodeType::Sequence:
      return "[]interface {}";
    case YAML::NodeType::Scalar: {
      if (IsQuoted(n)) return "string";
      const std::string_view kind = ResolvePlainScalar(n.Scalar());
      if (kind == "float") return "float64";
      return std::string(kind);
    }
    default:
      return "<nil>";
  }
}

std::string Unconvertible(std::string_view key, std::string_view want, const YAML::Node& n) {
  return "'" + std::string(key) + "' expected type '" + std::string(want) +
         "', got unconvertible type '" + GoTypeName(n) + "', value: '" + DefaultText(n) + "'";
}

bool ParseYamlInt(const std::string& text, int64_t* out) {
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0X") == 0) {
    base = 16, i += 2;
  } else if (s.compare(i, 2, "0o") == 0 || s.compare(i, 2, "0O") == 0) {
    base = 8, i += 2;
  }
  uint64_t v = 0;
  auto res = std::from_chars(s.data() + i, s.data() + s.size(), v, base);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || i == s.size()) return false;
  if (v > (neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1)) return false;
  *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

std::string DecodeText(const ParamField& f, const YAML::Node& n, std::string* target) {
  if (!n.IsScalar()) return n.IsNull() ? "" : Unconvertible(f.key, "string", n);
  if (IsQuoted(n) || ResolvePlainScalar(n.Scalar()) == "string") {
    *target = n.Scalar();
    return "";
  }
  if (ResolvePlainScalar(n.Scalar()) == "null") return "";
  return Unconvertible(f.key, "string", n);
}

std::string DecodeInt(const ParamField& f, const YAML::Node& n, int64_t* target) {
  if (!n.IsScalar()) return n.IsNull() ? "" : Unconvertible(f.key, "int64", n);
  if (IsQuoted(n)) return Unconvertible(f.key, "int64", n);
  const std::string_view kind = ResolvePlainScalar(n.Scalar());
  if (kind == "null") return "";
  if (kind == "int" && ParseYamlInt(n.Scalar(), target)) return "";
  if (kind == "float") {
    // Numbers convert among themselves; a fraction is cut off.
    const double d = n.as<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) {
      *target = static_cast<int64_t>(d);
      return "";
    }
  }
  return Unconvertible(f.key, "int64", n);
}

}  // namespace

std::string_view ResolvePlainScalar(const std::string& text) {
  static const std::regex kInt(R"([-+]?(0|[1-9][0-9_]*|0[0-7_]+|0o[0-7_]+|0x[0-9a-fA-F_]+))");
  static const std::regex kFloat(
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return "null";
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return "bool";
  }
  if (std::regex_match(text, kInt)) return "int";
  if (std::regex_match(text, kFloat)) return "float";
  return "string";
}

std::string DefaultText(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      std::map<std::string, std::string> items;
      for (const auto& kv : node) items[DefaultText(kv.first)] = DefaultText(kv.second);
      return helpers::FormatMap(items);
    }
    case YAML::NodeType::Sequence: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : node) {
        if (!first) out.push_back(' ');
        first = false;
        out += DefaultText(item);
      }
      return out + "]";
    }
    case YAML::NodeType::Scalar:
      if (!IsQuoted(node) && ResolvePlainScalar(node.Scalar()) == "null") return "<nil>";
      return node.Scalar();
    default:
      return "<nil>";
  }
}

std::string DecodeParams(const YAML::Node& params, std::initializer_list<ParamField> fields) {
  if (!params.IsDefined() || params.IsNull()) return "";
  if (!params.IsMap()) {
    return "'' expected a map, got '" + GoTypeName(params) + "'";
  }
  std::vector<std::string> errors;
  for (const ParamField& f : fields) {
    for (const auto& kv : params) {
      if (!kv.first.IsScalar() || !EqualFold(kv.first.Scalar(), f.key)) continue;
      std::string err;
      if (auto* const* text = std::get_if<std::string*>(&f.target)) {
        err = DecodeText(f, kv.second, *text);
      } else {
        err = DecodeInt(f, kv.second, std::get<int64_t*>(f.target));
      }
      if (!err.empty()) errors.push_back(err);
      break;
    }
  }
  if (errors.empty()) return "";
  std::string out = std::to_string(errors.size()) + " error(s) decoding:\n";
  for (const std::string& e : errors) out += "\n* " + e;
  return out;
}

void DecodeParamsOrLog(const YAML::Node& params, std::string_view record,
                       std::initializer_list<ParamField> fields, helpers::Logger& log) {
  const std::string err = DecodeParams(params, fields);
  if (!err.empty()) log.Error("Error decoding " + std::string(record) + ": " + err);
}

}  // namespace metrics
