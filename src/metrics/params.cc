#include "metrics/params.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "platform/text/textutil.h"

namespace metrics {
namespace {

thread_local DecodedKeysRecorder* g_recorder = nullptr;

bool IsQuoted(const YAML::Node& n) { return helpers::IsQuotedScalar(n); }

std::string GoTypeName(const YAML::Node& n) {
  return helpers::GoTypeName(n, "map[string]interface {}");
}

std::string Unconvertible(std::string_view key, std::string_view want, const YAML::Node& n) {
  return "'" + std::string(key) + "' expected type '" + std::string(want) +
         "', got unconvertible type '" + GoTypeName(n) + "', value: '" + DefaultText(n) + "'";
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
  if (kind == "int" && helpers::PlainScalarInt(n.Scalar(), target)) return "";
  if (kind == "float") {
    // Numbers convert among themselves; a fraction is cut off.
    double d = 0;
    if (helpers::PlainScalarFloat(n.Scalar(), &d) && std::isfinite(d) && std::fabs(d) < 9.2e18) {
      *target = static_cast<int64_t>(d);
      return "";
    }
  }
  return Unconvertible(f.key, "int64", n);
}

}  // namespace

DecodedKeysRecorder::DecodedKeysRecorder() : outer_(g_recorder) { g_recorder = this; }
DecodedKeysRecorder::~DecodedKeysRecorder() { g_recorder = outer_; }

void NoteDecodedKeys(std::initializer_list<ParamField> fields) {
  if (g_recorder == nullptr) return;
  for (const ParamField& f : fields) {
    g_recorder->keys_.push_back({std::string(f.key), std::holds_alternative<int64_t*>(f.target)});
  }
}

std::string DecodeParams(const YAML::Node& params, std::initializer_list<ParamField> fields) {
  NoteDecodedKeys(fields);
  if (!params.IsDefined() || params.IsNull()) return "";
  if (!params.IsMap()) {
    return "'' expected a map, got '" + GoTypeName(params) + "'";
  }
  std::vector<std::string> errors;
  for (const ParamField& f : fields) {
    for (const auto& kv : params) {
      if (!kv.first.IsScalar() || !platform::EqualFoldAscii(kv.first.Scalar(), f.key)) continue;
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
