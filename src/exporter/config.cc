/*
 * Turns a YAML file into test records, reporting failures as returned errors instead of throwing
 * them itself. One path loads the root for the command line and looks up the debug flag in it; the
 * other checks the extension, refuses repeated keys and passes its root on to be decoded. Decoding
 * walks the root, then each entry of the metrics list, then each field, and every level appends to
 * one shared list of errors. A bad field therefore doesn't stop the walk, and one run can report
 * all the problems together.
 */
#include "exporter/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/text/format.h"
#include "platform/text/strconv.h"
#include "platform/text/textutil.h"
#include "platform/yaml/yaml_reader.h"

namespace exporter {
namespace {

// The two quotes at the end close the two opened after each "inner error:", so the nesting stays
// balanced around whatever text is passed in.
std::string Wrap(const std::string& path, const std::string& inner) {
  return "Unable to create input source with context: inner error: \n'Unable to load Yaml file '" +
         path + "': inner error: \n'" + inner + "''";
}

// Only the success of stat counts, so a directory passes as well and is left for the YAML reader
// to deal with.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string YamlKind(const YAML::Node& n) {
  return helpers::GoTypeName(n, "map[interface {}]interface {}");
}

}  // namespace

platform::Result<YAML::Node> LoadYamlSource(const std::string& path) {
  // Tested before the existence check, because stat fails on an empty path and the message would
  // then speak of a missing file.
  if (path.empty()) {
    return platform::Error{Wrap(path, "unable to determine how to load from path " + path)};
  }
  if (!FileExists(path)) {
    return platform::Error{
        Wrap(path, "Cannot read from file: '" + path + "' because it does not exist.")};
  }
  // The command line's reader lets a repeated key override an earlier one.
  platform::Result<YAML::Node> root = helpers::ReadYamlFile(path, {.unique_keys = false});
  if (!root) return platform::Error{Wrap(path, root.error())};
  // A null root passes: DebugFromFile treats it as having no keys and returns nullopt.
  if (!root->IsMap() && !root->IsNull()) {
    return platform::Error{Wrap(path, "yaml: unmarshal errors:\n  line 1: cannot unmarshal " +
                                          YamlKind(*root) + " into map[interface {}]interface {}")};
  }
  return root;
}

platform::Result<std::optional<bool>> DebugFromFile(const YAML::Node& root) {
  if (!root.IsMap()) return std::optional<bool>();
  // The lookup is exact, unlike the case-folded keys in DecodeYamlConfig: "Debug: true" is not
  // found here. As root is const, an absent key gives an undefined node and adds nothing to the
  // tree.
  const YAML::Node debug = root["debug"];
  if (!debug.IsDefined()) return std::optional<bool>();
  const std::string kind = YamlKind(debug);
  if (kind != "bool") {
    return platform::Error{"Mismatched type for flag 'debug'. Expected 'bool' but actual is '" +
                           kind + "'"};
  }
  return std::optional<bool>(debug.as<bool>());
}

platform::Result<YAML::Node> ReadConfigFile(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory name: in "/etc/app.d/config" the dot is at
  // 8 and the slash at 10, so the extension is empty. The comparison below is case-sensitive, so
  // "YAML" is refused.
  const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                              ? ""
                              : path.substr(dot + 1);
  // yaml, yml and json are read (JSON is YAML); the other types the reader names are not
  // supported here, since the command line must parse the same file as YAML anyway.
  if (ext != "yaml" && ext != "yml" && ext != "json") {
    return platform::Error{"Unsupported Config Type \"" + ext + "\""};
  }
  if (!FileExists(path)) return platform::Error{"open " + path + ": no such file or directory"};
  // The configuration reader refuses a mapping key given twice.
  platform::Result<YAML::Node> root = helpers::ReadYamlFile(path, {.unique_keys = true});
  // Only errors that start with "yaml: " get the prefix; others from the reader are returned
  // unchanged.
  if (!root && root.error().rfind("yaml: ", 0) == 0) {
    return platform::Error{"While parsing config: " + root.error()};
  }
  return root;
}

namespace {

// The file's own records are decoded weakly, the way the configuration reader's decoder does:
// a scalar of another kind converts where its value allows (5 -> "5", true -> "1" or 1, "60" ->
// 60, 2.9 -> 2).
std::string Unconvertible(const YAML::Node& n, const std::string& where, const char* want) {
  return "'" + where + "' expected type '" + want + "', got unconvertible type '" + YamlKind(n) +
         "', value: '" + helpers::DefaultText(n) + "'";
}

bool DecodeString(const YAML::Node& n, const std::string& where, std::string* out,
                  std::vector<std::string>* errors) {
  // Null counts as success and leaves *out as it was, so a field given without a value keeps its
  // default.
  if (n.IsNull()) return true;
  if (!n.IsScalar()) {
    errors->push_back(Unconvertible(n, where, "string"));
    return false;
  }
  const std::string& text = n.Scalar();
  // Quoting decides the kind first: a quoted "true" stays the text true, while a plain true
  // becomes "1".
  const std::string_view kind =
      helpers::IsQuotedScalar(n) ? "string" : helpers::ResolvePlainScalar(text);
  if (kind == "bool") {
    *out = n.as<bool>() ? "1" : "0";
    return true;
  }
  if (kind == "int") {
    if (const std::optional<int64_t> i = helpers::PlainScalarInt(text)) {
      *out = std::to_string(*i);
      return true;
    }
  }
  // An integer that PlainScalarInt could not return arrives here too and is tried as a
  // floating-point number before its text is taken as written.
  if (kind == "int" || kind == "float") {
    if (const std::optional<double> d = helpers::PlainScalarFloat(text)) {
      *out = helpers::FormatFloatFixed(*d);
      return true;
    }
  }
  if (kind != "null") *out = text;
  return true;
}

bool DecodeInt(const YAML::Node& n, const std::string& where, int64_t* out,
               std::vector<std::string>* errors) {
  if (n.IsNull()) return true;
  if (!n.IsScalar()) {
    errors->push_back(Unconvertible(n, where, "int64"));
    return false;
  }
  const std::string& text = n.Scalar();
  const std::string_view kind =
      helpers::IsQuotedScalar(n) ? "string" : helpers::ResolvePlainScalar(text);
  if (kind == "bool") {
    *out = n.as<bool>() ? 1 : 0;
    return true;
  }
  if (kind == "null") return true;
  if (kind == "int") {
    if (const std::optional<int64_t> i = helpers::PlainScalarInt(text)) {
      *out = *i;
      return true;
    }
  }
  if (kind == "string") {
    // Text is read as an integer literal in any base Go writes ("60", "0x3c"); empty is 0.
    if (text.empty()) {
      *out = 0;
      return true;
    }
    // Quoted text has to read as an integer: "60" gives 60, but a quoted "2.5" is an error
    // although a plain 2.5 is cut to 2.
    if (helpers::ResolvePlainScalar(text) == "int") {
      if (const std::optional<int64_t> i = helpers::PlainScalarInt(text)) {
        *out = *i;
        return true;
      }
    }
    errors->push_back("cannot parse '" + where + "' as int: " + platform::ParseInt64(text).error());
    return false;
  }
  // Numbers convert among themselves (a fraction is cut off) while the value fits.
  const std::optional<double> d = helpers::PlainScalarFloat(text);
  // The bounds lie just inside the int64_t range of about 9.22e18, which keeps the cast defined.
  // NaN and the infinities fail the comparisons and end in the range error.
  if (d && *d > -9.2e18 && *d < 9.2e18) {
    *out = static_cast<int64_t>(*d);
    return true;
  }
  errors->push_back("cannot parse '" + where + "' as int: strconv.ParseInt: parsing \"" + text +
                    "\": value out of range");
  return false;
}

// A timeout is a whole number of seconds: 30, "30" and 30.0 are, 2.5 and "soon" are not.
void DecodeTimeout(const YAML::Node& n, const std::string& where, int64_t* out,
                   std::vector<std::string>* errors) {
  if (n.IsNull()) return;
  if (n.IsScalar()) {
    const std::string& text = n.Scalar();
    // Works on the raw text without asking whether it was quoted, so 30 and "30" take the same
    // route.
    if (const platform::Result<int64_t> i = platform::ParseInt64(text)) {
      *out = *i;
      return;
    }
    const platform::Result<double> d = platform::ParseFloat64(text);
    // The range is tested before the cast, and casting back detects a fraction: 30.0 becomes 30
    // and compares equal, 2.5 becomes 2 and does not. A boolean is refused here, whereas DecodeInt
    // turns it into 0 or 1.
    if (helpers::ResolvePlainScalar(text) == "float" && d && *d > -9.2e18 && *d < 9.2e18 &&
        static_cast<double>(static_cast<int64_t>(*d)) == *d) {
      *out = static_cast<int64_t>(*d);
      return;
    }
  }
  errors->push_back("'" + where + "' must be a whole number of seconds, got '" +
                    helpers::DefaultText(n) + "'");
}

// A null entry yields a test with default fields and no error. Unknown keys are skipped silently,
// and the decoders' return values can be ignored because each failure is already in errors.
void DecodeTest(const YAML::Node& n, const std::string& where, metrics::Test* t,
                std::vector<std::string>* errors) {
  if (!n.IsMap()) {
    if (!n.IsNull()) {
      errors->push_back("'" + where + "' expected a map, got '" + YamlKind(n) + "'");
    }
    return;
  }
  for (const auto& kv : n) {
    const std::string key = platform::AsciiLower(kv.first.Scalar());
    const std::string field = where + "." + key;
    if (key == "name") {
      DecodeString(kv.second, field, &t->Name, errors);
    } else if (key == "description") {
      DecodeString(kv.second, field, &t->Description, errors);
    } else if (key == "freq") {
      DecodeInt(kv.second, field, &t->Freq, errors);
    } else if (key == "timeout") {
      DecodeTimeout(kv.second, field, &t->Timeout, errors);
    } else if (key == "type") {
      DecodeString(kv.second, field, &t->Type, errors);
    } else if (key == "params") {
      // Taken over undecoded, so no problem inside params is reported at this stage.
      t->Params = kv.second;
    }
  }
}

}  // namespace

DecodedConfig DecodeYamlConfig(const YAML::Node& root) {
  DecodedConfig decoded;
  YamlConfig& out = decoded.config;
  std::vector<std::string> errors;
  if (root.IsMap()) {
    for (const auto& kv : root) {
      const std::string key = platform::AsciiLower(kv.first.Scalar());
      if (key == "subsystem") {
        DecodeString(kv.second, "subsystem", &out.Subsystem, &errors);
      } else if (key == "metrics") {
        const YAML::Node& list = kv.second;
        // "metrics:" with nothing after it means no tests and is not an error.
        if (list.IsNull()) continue;
        if (!list.IsSequence()) {
          errors.push_back("'metrics': source data must be an array or slice, got " +
                           YamlKind(list));
          continue;
        }
        for (size_t i = 0; i < list.size(); ++i) {
          // A fresh record for each entry keeps fields from carrying over to the next test. The
          // index in the error path counts from 0, so "metrics[2]" is the third entry.
          metrics::Test t;
          DecodeTest(list[i], "metrics[" + std::to_string(i) + "]", &t, &errors);
          out.Tests.push_back(std::move(t));
        }
      }
    }
  } else if (!root.IsNull()) {
    errors.push_back("'' expected a map, got '" + YamlKind(root) + "'");
  }
  if (errors.empty()) return decoded;
  std::ostringstream msg;
  // This newline and the one that starts each item leave a blank line between the count and the
  // first "* " entry.
  msg << errors.size() << " error(s) decoding:\n";
  for (const std::string& e : errors) msg << "\n* " << e;
  decoded.all_decoded = platform::Error{msg.str()};
  return decoded;
}

}  // namespace exporter
