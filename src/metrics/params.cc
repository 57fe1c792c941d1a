/*
 * Matches a table of wanted keys against a YAML map and writes each value through the pointer its
 * table entry carries. DecodeParams walks the table and hands each match to DecodeField, which
 * picks the text or integer decoder by the pointer's type. A null or missing value leaves its
 * target as it was, so defaults come from the caller's record. Field errors are collected rather
 * than ending the decode.
 */
#include "metrics/params.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/text/textutil.h"

namespace metrics {
namespace {

// The innermost live recorder on this thread, or null when there is none.
thread_local DecodedKeysRecorder* g_recorder = nullptr;

bool IsQuoted(const YAML::Node& n) { return helpers::IsQuotedScalar(n); }

std::string GoTypeName(const YAML::Node& n) {
  return helpers::GoTypeName(n, "map[string]interface {}");
}

std::string Unconvertible(std::string_view key, std::string_view want, const YAML::Node& n) {
  return "'" + std::string(key) + "' expected type '" + std::string(want) +
         "', got unconvertible type '" + GoTypeName(n) + "', value: '" + DefaultText(n) + "'";
}

platform::Result<void> DecodeText(const ParamField& f, const YAML::Node& n, std::string* target) {
  if (!n.IsScalar()) {
    if (n.IsNull()) return {};
    return platform::Error{Unconvertible(f.key, "string", n)};
  }
  // A quoted scalar is text whatever it looks like; a plain one has to resolve to a string. So "5"
  // in quotes is accepted and a bare 5 is an error.
  if (IsQuoted(n) || ResolvePlainScalar(n.Scalar()) == "string") {
    *target = n.Scalar();
    return {};
  }
  if (ResolvePlainScalar(n.Scalar()) == "null") return {};
  return platform::Error{Unconvertible(f.key, "string", n)};
}

platform::Result<void> DecodeInt(const ParamField& f, const YAML::Node& n, int64_t* target) {
  if (!n.IsScalar()) {
    if (n.IsNull()) return {};
    return platform::Error{Unconvertible(f.key, "int64", n)};
  }
  if (IsQuoted(n)) return platform::Error{Unconvertible(f.key, "int64", n)};
  const std::string_view kind = ResolvePlainScalar(n.Scalar());
  if (kind == "null") return {};
  if (kind == "int") {
    if (const std::optional<int64_t> i = helpers::PlainScalarInt(n.Scalar())) {
      *target = *i;
      return {};
    }
  }
  if (kind == "float") {
    // Numbers convert among themselves; a fraction is cut off.
    const std::optional<double> d = helpers::PlainScalarFloat(n.Scalar());
    // 2^63 is about 9.223e18, so the bound keeps the cast within int64, beyond which it would be
    // undefined behaviour; isfinite rejects NaN and the infinities. 5.9 becomes 5 and -5.9 becomes
    // -5.
    if (d && std::isfinite(*d) && std::fabs(*d) < 9.2e18) {
      *target = static_cast<int64_t>(*d);
      return {};
    }
  }
  return platform::Error{Unconvertible(f.key, "int64", n)};
}

// Decodes one field's value into its target.
platform::Result<void> DecodeField(const ParamField& f, const YAML::Node& n) {
  if (auto* const* text = std::get_if<std::string*>(&f.target)) return DecodeText(f, n, *text);
  return DecodeInt(f, n, std::get<int64_t*>(f.target));
}

}  // namespace

// Recorders nest like a stack: the newest one takes the notes and its destructor puts the previous
// one back, so they have to be destroyed in reverse order of creation, on the thread that made
// them.
DecodedKeysRecorder::DecodedKeysRecorder() : outer_(g_recorder) { g_recorder = this; }
DecodedKeysRecorder::~DecodedKeysRecorder() { g_recorder = outer_; }

void NoteDecodedKeys(std::initializer_list<ParamField> fields) {
  if (g_recorder == nullptr) return;
  for (const ParamField& f : fields) {
    g_recorder->keys_.push_back({std::string(f.key), std::holds_alternative<int64_t*>(f.target)});
  }
}

platform::Result<void> DecodeParams(const YAML::Node& params,
                                    std::initializer_list<ParamField> fields) {
  // Noted before params is looked at, so a recorder gets the whole table even when params is
  // absent.
  NoteDecodedKeys(fields);
  if (!params.IsDefined() || params.IsNull()) return {};
  if (!params.IsMap()) {
    return platform::Error{"'' expected a map, got '" + GoTypeName(params) + "'"};
  }
  std::vector<std::string> errors;
  for (const ParamField& f : fields) {
    for (const auto& kv : params) {
      if (!kv.first.IsScalar() || !platform::EqualFoldAscii(kv.first.Scalar(), f.key)) continue;
      const platform::Result<void> decoded = DecodeField(f, kv.second);
      if (!decoded) errors.push_back(decoded.error());
      // The first matching key in the map settles the field, even if its value failed to decode:
      // with both Host and host present, the later one is ignored.
      break;
    }
  }
  if (errors.empty()) return {};
  std::string out = std::to_string(errors.size()) + " error(s) decoding:\n";
  for (const std::string& e : errors) out += "\n* " + e;
  return platform::Error{std::move(out)};
}

void DecodeParamsOrLog(const YAML::Node& params, std::string_view record,
                       std::initializer_list<ParamField> fields, helpers::Logger& log) {
  const platform::Result<void> decoded = DecodeParams(params, fields);
  if (!decoded) log.Error("Error decoding " + std::string(record) + ": " + decoded.error());
}

}  // namespace metrics
