/*
 * Reads YAML text or a file into a yaml-cpp tree, applying aliases, merge keys and repeated-key
 * checks itself, and interprets plain scalars. ParseYaml works in two passes: parser events fill a
 * flat list of raw nodes, then a recursive walk from node 0 builds the tree with every alias
 * copied out. Trouble in either pass ends as the error text of the Result. Scalars keep the
 * parser's tag in the tree, which is how the later type and text functions tell a quoted "12" from
 * a plain 12.
 */
#include "platform/yaml/yaml_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text/errno_text.h"
#include "platform/text/format.h"

namespace helpers {
namespace {

// Nesting beyond this is refused. The parser itself stops at a similar depth (its own guard);
// expanding aliases can nest deeper than the text does, and every walker of the tree recurses.
constexpr int kMaxDepth = 2000;

// The document as the parser reports it, aliases kept as references.
struct RawNode {
  enum class Kind { kNull, kScalar, kSequence, kMap, kAlias };
  Kind kind = Kind::kNull;
  std::string tag;
  std::string value;             // scalar text
  // Positions in the node list rather than pointers, because the list moves in memory as it grows.
  std::vector<size_t> children;  // sequence items; map keys and values alternating
  size_t target = 0;             // alias: the anchored node
  std::string anchor;            // alias: the anchor's name
  int line = 0;                  // 1-based
  int column = 0;
  bool complete = false;  // the node's end was seen (a node may not alias itself)
};

// Records the parser's events in document order, so the root is node 0 and a container comes
// before its contents. It expands nothing, and it keeps only the first error.
class RawBuilder : public YAML::EventHandler {
 public:
  std::vector<RawNode> nodes;
  std::string error;
  bool has_root = false;

  void OnDocumentStart(const YAML::Mark& /*mark*/) override {}
  void OnDocumentEnd() override {}
  void OnAnchor(const YAML::Mark& /*mark*/, const std::string& name) override {
    // The name arrives in an event of its own ahead of the node it belongs to, so it waits here
    // until Add takes it.
    pending_anchor_ = name;
  }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(RawNode::Kind::kNull, mark, "", anchor).complete = true;
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    // The alias goes in without an anchor of its own, so an alias's target is a real node, not
    // another alias. Since Add then leaves anchors_ untouched, the iterator found above stays
    // valid.
    RawNode& n = Add(RawNode::Kind::kAlias, mark, "", YAML::NullAnchor);
    n.complete = true;
    if (it == anchors_.end()) {
      // Events cannot return a failure, so the text is kept and ParseYaml reports it once the
      // parser is done.
      if (error.empty()) error = "yaml: unknown anchor referenced (" + Where(mark) + ")";
      n.kind = RawNode::Kind::kNull;
      return;
    }
    n.target = it->second.first;
    n.anchor = it->second.second;
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    RawNode& n = Add(RawNode::Kind::kScalar, mark, tag, anchor);
    n.value = value;
    n.complete = true;
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value /*style*/) override {
    Add(RawNode::Kind::kSequence, mark, tag, anchor);
    // Pushed only after Add has linked the node to its parent; the other way round it would become
    // its own child.
    open_.push_back(nodes.size() - 1);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value /*style*/) override {
    Add(RawNode::Kind::kMap, mark, tag, anchor);
    open_.push_back(nodes.size() - 1);
  }
  void OnMapEnd() override { Close(); }

  static std::string Where(const YAML::Mark& mark) {
    // Marks count from 0, people from 1.
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
  }

 private:
  // Appends a node and hangs it under the innermost open container. The returned reference holds
  // only until the next Add, which may move the whole list.
  RawNode& Add(RawNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
               YAML::anchor_t anchor) {
    const size_t index = nodes.size();
    nodes.emplace_back();
    RawNode& n = nodes.back();
    n.kind = kind;
    n.tag = tag;
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    // Registered when the node starts, so an alias inside the node already finds it. Expander
    // catches the loop that this makes possible.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {index, pending_anchor_};
    pending_anchor_.clear();
    if (open_.empty()) {
      has_root = true;
    } else {
      nodes[open_.back()].children.push_back(index);
    }
    return n;
  }
  void Close() {
    nodes[open_.back()].complete = true;
    open_.pop_back();
  }

  // The containers still being filled, innermost last.
  std::vector<size_t> open_;
  std::unordered_map<YAML::anchor_t, std::pair<size_t, std::string>> anchors_;
  std::string pending_anchor_;
};

// Thrown inside Expander to give up on the whole document.
struct ExpandError {
  std::string text;
};

bool IsMergeKey(const RawNode& n) {
  // The parser tags a plain scalar "?", so a quoted "<<" is an ordinary key.
  return n.kind == RawNode::Kind::kScalar && n.value == "<<" &&
         (n.tag == "?" || n.tag == "tag:yaml.org,2002:merge");
}

// Builds the plain tree: aliases copied out, merge keys applied. Alias expansion is bounded the
// way the Go YAML reader bounds it: once more than 100 of over 1,000 decoded nodes came from
// aliases, their share may not pass 99% (falling to 10% for documents of millions of nodes).
class Expander {
 public:
  Expander(const std::vector<RawNode>& nodes, bool unique_keys)
      : nodes_(nodes), unique_keys_(unique_keys) {}

  YAML::Node Expand(size_t index) { return Value(index, 0); }
  const std::vector<std::string>& KeyErrors() const { return key_errors_; }

 private:
  struct MapOut {
    std::vector<std::pair<YAML::Node, YAML::Node>> entries;
    std::unordered_map<std::string, size_t> index;  // key identity -> entry
  };

  static double AllowedAliasRatio(int64_t decodes) {
    constexpr double kLow = 400000;
    constexpr double kHigh = 4000000;
    if (static_cast<double>(decodes) <= kLow) return 0.99;
    if (static_cast<double>(decodes) >= kHigh) return 0.10;
    // Falls in a straight line between the two bounds: at 2,200,000 nodes, halfway, the share may
    // be 0.99 - 0.89 * 0.5 = 0.545.
    return 0.99 - 0.89 * ((static_cast<double>(decodes) - kLow) / (kHigh - kLow));
  }

  // Called as each node is visited, before its contents are expanded, so a document that
  // multiplies itself through nested aliases is stopped while it grows and not after it has filled
  // memory.
  void Count() {
    ++decodes_;
    if (alias_depth_ > 0) ++alias_decodes_;
    if (alias_decodes_ > 100 && decodes_ > 1000 &&
        static_cast<double>(alias_decodes_) / static_cast<double>(decodes_) >
            AllowedAliasRatio(decodes_)) {
      throw ExpandError{"yaml: document contains excessive aliasing"};
    }
  }

  // Follows aliases to the node they name.
  const RawNode& Resolved(size_t index) const {
    const RawNode* n = &nodes_[index];
    // One hop is enough for lists made by RawBuilder; the limit just keeps the loop finite.
    for (int hops = 0; n->kind == RawNode::Kind::kAlias && hops < kMaxDepth; ++hops) {
      n = &nodes_[n->target];
    }
    return *n;
  }

  // Two keys are the same key when they decode to the same value.
  std::string KeyIdentity(size_t index) const {
    const RawNode& k = Resolved(index);
    switch (k.kind) {
      case RawNode::Kind::kNull:
        return "null";
      case RawNode::Kind::kScalar: {
        // The kind in front keeps a plain 1 ("int:1") apart from a quoted one ("string:1"), while
        // abc with and without quotes is the same key.
        const bool quoted = k.tag != "?";
        return std::string(quoted ? "string" : ResolvePlainScalar(k.value)) + ":" + k.value;
      }
      default:
        return "node:" + std::to_string(&k - nodes_.data());  // never equal to another key
    }
  }

  template <typename F>
  auto Alias(size_t index, int /*depth*/, F expand) {
    const RawNode& n = nodes_[index];
    // Meeting an alias again while it is being expanded means its target contains it. In "&a [*a]"
    // the alias leads back to the list, and the list to the same alias.
    if (!nodes_[n.target].complete || expanding_.count(index) != 0) {
      throw ExpandError{"yaml: anchor '" + n.anchor + "' value contains itself"};
    }
    expanding_.insert(index);
    // Everything counted until the matching decrement is charged to aliases. An ExpandError skips
    // the decrement, which does no harm because the whole expansion is given up with it.
    ++alias_depth_;
    auto result = expand(n.target);
    --alias_depth_;
    expanding_.erase(index);
    return result;
  }

  YAML::Node Value(size_t index, int depth) {
    // Checked on entry, since the depth of the tree is also the depth of this recursion. Going
    // through an alias here adds no level; each child does.
    if (depth > kMaxDepth) {
      throw ExpandError{"yaml: exceeded max depth of " + std::to_string(kMaxDepth) + " (line " +
                        std::to_string(nodes_[index].line) + ")"};
    }
    Count();
    const RawNode& n = nodes_[index];
    switch (n.kind) {
      case RawNode::Kind::kNull:
        return YAML::Node(YAML::NodeType::Null);
      case RawNode::Kind::kScalar: {
        YAML::Node s(n.value);
        // IsQuotedScalar reads this tag later; without it, "true" in quotes would pass for a
        // boolean.
        s.SetTag(n.tag);
        return s;
      }
      case RawNode::Kind::kSequence: {
        YAML::Node seq(YAML::NodeType::Sequence);
        // Children are expanded afresh on each visit, so two aliases of one anchor give separate
        // copies, and changing one leaves the other alone.
        for (size_t child : n.children) seq.push_back(Value(child, depth + 1));
        return seq;
      }
      case RawNode::Kind::kMap: {
        MapOut out;
        Mapping(index, depth, &out, nullptr);
        YAML::Node map(YAML::NodeType::Map);
        // Inserted without a search for an equal key, because Mapping has already settled repeats
        // through its index.
        for (auto& [k, v] : out.entries) map.force_insert(k, v);
        return map;
      }
      case RawNode::Kind::kAlias:
        return Alias(index, depth, [&](size_t target) { return Value(target, depth); });
    }
    return YAML::Node(YAML::NodeType::Null);
  }

  bool CheckUniqueKeys(const RawNode& map) {
    const size_t before = key_errors_.size();
    std::unordered_map<std::string, int> first_line;
    for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
      const RawNode& key = nodes_[map.children[i]];
      if (key.kind != RawNode::Kind::kScalar) continue;
      const auto [it, fresh] = first_line.emplace(key.value, key.line);
      if (!fresh) {
        key_errors_.push_back("line " + std::to_string(key.line) + ": mapping key " +
                              Quote(key.value) + " already defined at line " +
                              std::to_string(it->second));
      }
    }
    return key_errors_.size() == before;
  }

  // Decodes the mapping at index into out. merged lists the keys already set by a mapping that
  // merges this one in: those keep their value (explicit keys win over merged ones, and of
  // several merged mappings the first wins).
  void Mapping(size_t index, int depth, MapOut* out, std::unordered_set<std::string>* merged) {
    const RawNode& n = nodes_[index];
    // A mapping with a repeated key is not decoded further (as the Go reader does).
    if (unique_keys_ && !CheckUniqueKeys(n)) return;
    size_t merge_value = SIZE_MAX;
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const RawNode& key = nodes_[n.children[i]];
      if (IsMergeKey(key)) {
        // Only noted here and applied after the loop, so the mapping's own keys win even when "<<"
        // stands above them.
        merge_value = n.children[i + 1];
        continue;
      }
      const std::string id = KeyIdentity(n.children[i]);
      // The key is already set by a mapping with precedence, so its value is not even expanded.
      if (merged != nullptr && !merged->insert(id).second) continue;
      YAML::Node k = Value(n.children[i], depth + 1);
      YAML::Node v = Value(n.children[i + 1], depth + 1);
      const auto it = out->index.find(id);
      if (it != out->index.end()) {
        out->entries[it->second].second = v;  // a repeated key: the later one wins
      } else {
        out->index.emplace(id, out->entries.size());
        out->entries.emplace_back(k, v);
      }
    }
    if (merge_value == SIZE_MAX) return;
    std::unordered_set<std::string> own;
    std::unordered_set<std::string>* keys = merged;
    // In the outermost mapping the set starts from the keys just stored. In a merged mapping the
    // loop above has already added its keys to the caller's set, so that set is passed on.
    if (keys == nullptr) {
      for (const auto& [id, pos] : out->index) own.insert(id);
      keys = &own;
    }
    const RawNode& m = nodes_[merge_value];
    if (m.kind == RawNode::Kind::kSequence) {
      Count();
      // Order decides. With own key y: 0 and "<<" listing {x: 1} and then {x: 2, y: 3}, the first
      // gives x: 1 and the second adds nothing, since x and y are both taken.
      for (size_t item : m.children) MergeOne(item, depth + 1, out, keys);
    } else {
      MergeOne(merge_value, depth, out, keys);
    }
  }

  // Merges one mapping, or the mapping an alias names, into out. A list is accepted only directly
  // under "<<", where Mapping unpacks it; a list inside that list, or one reached through an
  // alias, is an error.
  void MergeOne(size_t index, int depth, MapOut* out, std::unordered_set<std::string>* keys) {
    if (depth > kMaxDepth) {
      throw ExpandError{"yaml: exceeded max depth of " + std::to_string(kMaxDepth)};
    }
    const RawNode& n = nodes_[index];
    if (n.kind == RawNode::Kind::kAlias) {
      Count();
      Alias(index, depth, [&](size_t target) {
        MergeOne(target, depth + 1, out, keys);
        // A dummy value, because Alias stores what the callback returns and cannot store void.
        return 0;
      });
      return;
    }
    if (n.kind != RawNode::Kind::kMap) {
      throw ExpandError{"yaml: map merge requires map or sequence of maps as the value"};
    }
    Count();
    Mapping(index, depth, out, keys);
  }

  // A reference, so the RawBuilder that owns the list has to outlive this object.
  const std::vector<RawNode>& nodes_;
  bool unique_keys_;
  int64_t decodes_ = 0;
  int64_t alias_decodes_ = 0;
  int alias_depth_ = 0;
  // Holds the indexes of the aliases being expanded, not of their targets, so the same anchor may
  // be used inside different branches.
  std::unordered_set<size_t> expanding_;
  // Gathered instead of thrown, so one run can report repeats from several mappings. A mapping
  // that fails the check is left empty, which does not show because ParseYaml then returns the
  // errors and not the tree.
  std::vector<std::string> key_errors_;
};

}  // namespace

platform::Result<YAML::Node> ParseYaml(std::string_view text, const YamlReadOptions& options) {
  RawBuilder builder;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Called once, so documents after the first are not read.
    parser.HandleNextDocument(builder);
  } catch (const YAML::DeepRecursion& e) {
    // Caught ahead of YAML::Exception, its base class, whose handler would give the general
    // message.
    return platform::Error{"yaml: exceeded max depth (" + RawBuilder::Where(e.mark) + ")"};
  } catch (const YAML::Exception& e) {
    return platform::Error{"yaml: " + e.msg + " (" + RawBuilder::Where(e.mark) + ")"};
  }
  if (!builder.error.empty()) return platform::Error{builder.error};
  // Text without any node is a null document, not an error.
  if (!builder.has_root) return YAML::Node(YAML::NodeType::Null);
  Expander expander(builder.nodes, options.unique_keys);
  try {
    YAML::Node root = expander.Expand(0);
    if (!expander.KeyErrors().empty()) {
      std::string err = "yaml: unmarshal errors:";
      for (const std::string& e : expander.KeyErrors()) err += "\n  " + e;
      return platform::Error{err};
    }
    return root;
  } catch (const ExpandError& e) {
    return platform::Error{e.text};
  }
}

platform::Result<YAML::Node> ReadYamlFile(const std::string& path, const YamlReadOptions& options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Error{"open " + path + ": " + LowerErrnoText(errno)};
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno. A directory typically ends up here: it
      // opens read-only, but reading it fails.
      const int err = errno;
      ::close(fd);
      return platform::Error{"read " + path + ": " + LowerErrnoText(err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseYaml(text, options);
}

bool IsQuotedScalar(const YAML::Node& node) {
  // The parser gives "!" to scalars that are not plain; an explicit !!str arrives as the long tag
  // and counts as quoted too.
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

std::string_view ResolvePlainScalar(const std::string& text) {
  // Static, so the patterns are compiled once, on the first call. The returned views point to
  // string literals and stay valid.
  static const std::regex kInt(R"([-+]?(0|[1-9][0-9_]*|0[0-7_]+|0o[0-7_]+|0x[0-9a-fA-F_]+))");
  static const std::regex kFloat(
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return "null";
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return "bool";
  }
  // Integers are tested first because kFloat matches plain digits as well. "010" is an int through
  // the old octal form, but "08" is not octal and falls through to float.
  if (std::regex_match(text, kInt)) return "int";
  if (std::regex_match(text, kFloat)) return "float";
  return "string";
}

std::optional<int64_t> PlainScalarInt(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  // The prefix is looked for after the sign, so "-0x1F" gives -31. "0o17" and "017" both give 15,
  // while a lone "0" has nothing after it and stays decimal.
  if (s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0X") == 0) {
    base = 16, i += 2;
  } else if (s.compare(i, 2, "0o") == 0 || s.compare(i, 2, "0O") == 0) {
    base = 8, i += 2;
  } else if (s.size() > i + 1 && s[i] == '0') {
    base = 8, i += 1;  // 0777: the old octal form
  }
  uint64_t v = 0;
  auto res = std::from_chars(s.data() + i, s.data() + s.size(), v, base);
  // Nothing may be left over: "08" fails on its 8 in base 8, and a bare "0x" has no digits at all.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || i == s.size()) return {};
  // One more is allowed on the negative side, where -2^63 fits; the negation below is done
  // unsigned for that value.
  if (v > (neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1)) return {};
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

std::optional<double> PlainScalarFloat(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  const bool neg = !s.empty() && s[0] == '-';
  const std::string_view unsigned_part =
      std::string_view(s).substr(!s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  if (s.empty()) return {};
  char* end = nullptr;
  // strtod sets errno only on failure, so an old value has to be cleared first.
  errno = 0;
  const double value = std::strtod(s.c_str(), &end);
  // Gives nothing for trailing characters or a value out of range, such as "1e400".
  if (end != s.c_str() + s.size() || errno == ERANGE) return {};
  return value;
}

std::string GoTypeName(const YAML::Node& node, std::string_view map_name) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return std::string(map_name);
    case YAML::NodeType::Sequence:
      return "[]interface {}";
    case YAML::NodeType::Scalar: {
      if (IsQuotedScalar(node)) return "string";
      const std::string_view kind = ResolvePlainScalar(node.Scalar());
      if (kind == "float") return "float64";
      if (kind == "null") return "<nil>";
      // The kinds left, "int", "bool" and "string", are already spelled as Go's type names.
      return std::string(kind);
    }
    default:
      return "<nil>";
  }
}

std::string DefaultText(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      std::map<std::string, std::string> items;
      // Going through a std::map sorts the entries by the text of their keys. Keys with the same
      // text, such as 1 and "1", share one entry, and the later value stays.
      for (const auto& kv : node) items[DefaultText(kv.first)] = DefaultText(kv.second);
      return FormatMap(items);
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
      if (!IsQuotedScalar(node) && ResolvePlainScalar(node.Scalar()) == "null") return "<nil>";
      // The text as the document has it, with no conversion: 0x10 stays "0x10".
      return node.Scalar();
    default:
      return "<nil>";
  }
}

}  // namespace helpers
