#include "exporter/entry_digest.h"

#include <string>

namespace exporter {
namespace {

// A node's text with its tags, so that 60 and "60" (which checks decode differently) differ.
void Canonical(const YAML::Node& n, std::string& out) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      out += "s" + n.Tag() + ":" + std::to_string(n.Scalar().size()) + ":" + n.Scalar();
      break;
    case YAML::NodeType::Sequence:
      out += "[";
      for (const auto& item : n) Canonical(item, out);
      out += "]";
      break;
    case YAML::NodeType::Map:
      out += "{";
      for (const auto& kv : n) {
        Canonical(kv.first, out);
        Canonical(kv.second, out);
      }
      out += "}";
      break;
    default:
      out += "~";
  }
}

}  // namespace

EntryDigest EntryKey(const metrics::Test& t) {
  std::string key = std::to_string(t.Name.size()) + ":" + t.Name + std::to_string(t.Type.size()) +
                    ":" + t.Type + std::to_string(t.Description.size()) + ":" + t.Description +
                    "|" + std::to_string(t.Freq) + "|" + std::to_string(t.Timeout) + "|";
  Canonical(t.Params, key);
  // Every test keeps it until the next reload; the text can run to kilobytes, its digest cannot.
  return helpers::Sha256(key);
}

}  // namespace exporter
