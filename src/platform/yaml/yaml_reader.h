// The one home of the configuration file's YAML rules: reading the file, anchors, aliases and
// merge keys, the bounds that keep a hostile file from exhausting the process, how a plain
// scalar resolves, and the Go type names and %v texts that error and log texts show.
//
// Operators write these files for YAML readers that honour merge keys (`<<: *defaults`), refuse
// documents whose aliases expand excessively and, in the configuration reader, refuse duplicate
// mapping keys; the reader here does the same, and hands on a plain tree (aliases and merges
// already expanded) that the rest of the exporter walks freely.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace helpers {

struct YamlReadOptions {
  // Two equal keys in one mapping are an error ("mapping key "x" already defined at line N");
  // otherwise the later one wins.
  bool unique_keys = false;
};

// Reads and parses a file's first document (a null node when it has none). Errors are an OS
// error of the read ("open /x: permission denied", "read /x: is a directory") or a YAML error
// beginning with "yaml: ".
platform::Result<YAML::Node> ReadYamlFile(const std::string& path, const YamlReadOptions& options);
// The same for a text already in memory.
platform::Result<YAML::Node> ParseYaml(std::string_view text, const YamlReadOptions& options);

// A scalar written in quotes (or tagged !!str) is always text; a plain one resolves by its form.
bool IsQuotedScalar(const YAML::Node& node);

// How a plain YAML scalar resolves: "null", "bool", "int", "float" or "string".
std::string_view ResolvePlainScalar(const std::string& text);

// The value of a plain scalar that resolves as "int" (0x.., 0o.., 0.. octal, underscores);
// none when it does not fit a signed 64-bit integer.
std::optional<int64_t> PlainScalarInt(const std::string& text);

// The value of a plain scalar that resolves as "int" or "float" (.inf, .nan, underscores);
// none when it is out of a double's range.
std::optional<double> PlainScalarFloat(const std::string& text);

// Go's type name of the decoded value: "string", "int", "float64", "bool", "<nil>",
// "[]interface {}", or map_name for a mapping (the decoders differ in their map types).
std::string GoTypeName(const YAML::Node& node, std::string_view map_name);

// Go's %v text of a decoded YAML value: map[k:v ...] in key order, [a b], scalars as written,
// <nil>.
std::string DefaultText(const YAML::Node& node);

}  // namespace helpers
