/*
 * Checks how YAML text becomes a node tree: merge keys, quoting, repeated keys, aliases, depth
 * limits and the errors of file reading. Most tests go through small helpers that parse a string
 * and flatten the outcome into one line, either the printed tree or the error, so a single
 * comparison covers both. Mappings print with sorted keys, so expected texts do not follow the
 * order of the source.
 */
#include "platform/yaml/yaml_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace helpers {
namespace {

// Repeated keys are accepted unless a test asks for unique_keys.
platform::Result<YAML::Node> Parse(const std::string& text, bool unique_keys = false) {
  return ParseYaml(text, {.unique_keys = unique_keys});
}

// The error of a text expected not to parse; "" when it parses.
std::string ErrorOf(const std::string& text) { return Parse(text).error(); }

// A failure comes back as text with the prefix "error: ", so a table can hold good and bad inputs
// side by side.
std::string TextOf(const std::string& yaml, bool unique_keys = false) {
  const platform::Result<YAML::Node> n = Parse(yaml, unique_keys);
  return n ? DefaultText(*n) : "error: " + n.error();
}

TEST(ParseYaml, MergeKeys) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;
  };
  // In the second case t has its own a: 9 before the merge, which therefore adds only b: 2. In the
  // third, x is listed before y, so a is 1 from x and b, which x lacks, comes from y.
  const std::vector<Case> cases = {
      {"params from an anchor",
       "base: &d {component: web, processName: nginx}\n"
       "t: {params: {<<: *d}}\n",
       "map[base:map[component:web processName:nginx] t:map[params:map[component:web "
       "processName:nginx]]]"},
      {"explicit keys win wherever they stand", "d: &d {a: 1, b: 2}\nt: {a: 9, <<: *d, c: 3}\n",
       "map[d:map[a:1 b:2] t:map[a:9 b:2 c:3]]"},
      {"of several merged mappings the first wins",
       "x: &x {a: 1}\ny: &y {a: 2, b: 2}\nt: {<<: [*x, *y]}\n",
       "map[t:map[a:1 b:2] x:map[a:1] y:map[a:2 b:2]]"},
      {"an inline mapping", "t: {<<: {a: 1}, b: 2}\n", "map[t:map[a:1 b:2]]"},
      {"merges inside merged mappings", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nt: {<<: *b}\n",
       "map[a:map[x:1] b:map[x:1 y:2] t:map[x:1 y:2]]"},
      {"top level", "_d: &d {subsystem: rec}\n<<: *d\nmetrics: []\n",
       "map[_d:map[subsystem:rec] metrics:[] subsystem:rec]"},
      {"block style with tests",
       "defaults: &defaults\n  freq: 60\n  type: process_check\nmetrics:\n"
       "  - <<: *defaults\n    name: a\n  - <<: *defaults\n    name: b\n    freq: 5\n",
       "map[defaults:map[freq:60 type:process_check] metrics:[map[freq:60 name:a "
       "type:process_check] map[freq:5 name:b type:process_check]]]"},
      {"a quoted << is an ordinary key", "t: {\"<<\": {a: 1}}\n", "map[t:map[<<:map[a:1]]]"},
      {"merging a scalar", "s: &s text\nt: {<<: *s}\n",
       "error: yaml: map merge requires map or sequence of maps as the value"},
      {"merging a list of scalars", "t: {<<: [a, b]}\n",
       "error: yaml: map merge requires map or sequence of maps as the value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOf(c.yaml), c.want);
  }
}

TEST(ParseYaml, ScalarsKeepTheirQuoting) {
  // The values are read through the merge in t, so quoting has to survive the copying of keys from
  // d.
  const platform::Result<YAML::Node> parsed =
      Parse("d: &d {a: \"60\", b: 60, c: ~}\nt: {<<: *d}\n");
  ASSERT_TRUE(parsed) << parsed.error();
  const YAML::Node& n = *parsed;
  EXPECT_TRUE(IsQuotedScalar(n["t"]["a"]));
  EXPECT_FALSE(IsQuotedScalar(n["t"]["b"]));
  EXPECT_TRUE(n["t"]["c"].IsNull());
  // Quoting decides the type: "60" is a string and a bare 60 an int.
  EXPECT_EQ(GoTypeName(n["t"]["a"], "map"), "string");
  EXPECT_EQ(GoTypeName(n["t"]["b"], "map"), "int");
  EXPECT_EQ(GoTypeName(n["t"], "map"), "map");
}

TEST(ParseYaml, DuplicateKeys) {
  const std::string yaml = "a: 1\nb:\n  x: 1\n  x: 2\na: 3\n";
  EXPECT_EQ(TextOf(yaml, false), "map[a:3 b:map[x:2]]");  // the later one wins
  // A mapping with a repeated key is not read further, so only the outer one is named.
  EXPECT_EQ(
      TextOf(yaml, true),
      "error: yaml: unmarshal errors:\n  line 5: mapping key \"a\" already defined at line 1");
  // Two separate mappings each repeat a key, and both are reported in one error rather than only
  // the first.
  EXPECT_EQ(TextOf("a: {x: 1, y: 2, x: 3}\nb: [{y: 1, y: 1}]\n", true),
            "error: yaml: unmarshal errors:\n"
            "  line 1: mapping key \"x\" already defined at line 1\n"
            "  line 2: mapping key \"y\" already defined at line 2");
  // Keys that differ in case are different keys, and upper case sorts first.
  EXPECT_EQ(TextOf("a: 1\nA: 2\n", true), "map[A:2 a:1]");
}

TEST(ParseYaml, AliasesExpandWithinBounds) {
  // Ordinary sharing is fine, however often the anchor is used.
  std::string shared = "d: &d {a: 1, b: 2}\nl:\n";
  // 2000 aliases of a two-entry mapping expand to a few thousand nodes, which the alias limit must
  // let through.
  for (int i = 0; i < 2000; ++i) shared += "  - *d\n";
  const platform::Result<YAML::Node> n = Parse(shared);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ((*n)["l"].size(), 2000u);

  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list names the one before it ten times: b is ten aliases of a, c ten of b, up to i. With
  // the ten scalars in a that makes 10^9 leaves from a few hundred bytes of text.
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + char(c - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(ErrorOf(bomb), "yaml: document contains excessive aliasing");
  // The same through merge keys.
  std::string merge_bomb = "a0: &a0 {k: v}\n";
  // Each level holds the previous one twice in its list x and once more as a merge, so the
  // expanded size at least doubles per level: 30 levels pass 2^30, over a billion.
  for (int i = 1; i <= 30; ++i) {
    merge_bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {x: [*a" +
                  std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "], <<: *a" +
                  std::to_string(i - 1) + "}\n";
  }
  EXPECT_EQ(ErrorOf(merge_bomb), "yaml: document contains excessive aliasing");
}

TEST(ParseYaml, RefusesWhatWouldExhaustTheStack) {
  // The brackets are never closed, yet the depth error must be the one returned. rfind with
  // position 0 tests only for the prefix, so the rest of the message is left open.
  EXPECT_EQ(ErrorOf(std::string(100000, '[')).rfind("yaml: exceeded max depth", 0), 0u);
  std::string block;
  // Each key is indented one space more than the last, which nests 5000 block mappings.
  for (int i = 0; i < 5000; ++i) block += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  EXPECT_EQ(ErrorOf(block).rfind("yaml: exceeded max depth", 0), 0u);
  std::string dashes;
  // Dashes on one line nest as well: "- - x" is a list inside a list, here 100000 deep.
  for (int i = 0; i < 100000; ++i) dashes += "- ";
  EXPECT_EQ(ErrorOf(dashes + "x\n").rfind("yaml: exceeded max depth", 0), 0u);
  // Aliases nesting deep structures inside each other.
  std::string nest = "a0: &a0 " + std::string(900, '[') + std::string(900, ']') + "\n";
  // No value is written much deeper than 900 levels, but each holds the previous one at its
  // centre: a5 expands to 6 x 900 = 5400. The depth therefore has to be counted through aliases,
  // not from the text alone.
  for (int i = 1; i <= 5; ++i) {
    nest += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(900, '[') +
            "*a" + std::to_string(i - 1) + std::string(900, ']') + "\n";
  }
  EXPECT_EQ(ErrorOf(nest).rfind("yaml: exceeded max depth", 0), 0u);
}

TEST(ParseYaml, OtherDocumentShapes) {
  for (const std::string text : {"", "# only a comment\n"}) {
    const platform::Result<YAML::Node> n = Parse(text);
    ASSERT_TRUE(n) << n.error();
    // A document without content is a null node, not an error.
    EXPECT_TRUE(n->IsNull());
  }
  EXPECT_EQ(TextOf("a: 1\n---\nb: 2\n"), "map[a:1]");  // the first document only
  EXPECT_EQ(ErrorOf("a: *nowhere\n").rfind("yaml: ", 0), 0u);
  EXPECT_EQ(ErrorOf("a: [1, 2\n").rfind("yaml: ", 0), 0u);
  // An anchor that contains its own alias has no finite expansion, so it has to be refused.
  EXPECT_EQ(ErrorOf("a: &a [*a]\n").rfind("yaml: ", 0), 0u);
}

TEST(ReadYamlFile, NamesTheOsReason) {
  const testing_support::TempDir tmp;
  const std::string& dir = tmp.path();
  // A directory can be opened for reading on Linux and fails only at the read, hence "read" here
  // and "open" for the missing file below.
  EXPECT_EQ(ReadYamlFile(dir, {}).error(), "read " + dir + ": is a directory");
  const platform::Result<YAML::Node> none = ReadYamlFile(dir + "/none.yaml", {});
  EXPECT_FALSE(none);
  EXPECT_EQ(none.error(), "open " + dir + "/none.yaml: no such file or directory");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir + "/ok.yaml") << "a: 1\n";
  const platform::Result<YAML::Node> ok = ReadYamlFile(dir + "/ok.yaml", {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(DefaultText(*ok), "map[a:1]");
}

}  // namespace
}  // namespace helpers
