/*
 * Checks that NormalizeFlags turns Go-style arguments into a form that CLI11 parses with the same
 * meaning. Parse runs the whole route: it declares the options, normalizes, hands the result to
 * CLI11 and gathers everything in a Parsed. An error from normalizing ends the route before CLI11
 * sees an argument. Positional arguments bypass CLI11 and come straight from the normalizer.
 */
#include "exporter/go_flags.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace exporter {
namespace {

// CLI11 writes into these fields through references, so a value set here is the default that
// remains when an option is not given.
struct Parsed {
  std::string config;
  std::string name_space = "korrin_exporter";
  bool debug = false;
  size_t debug_count = 0;
  bool version = false;
  std::vector<std::string> tests;
  std::vector<std::string> positional;
  std::string error;
};

// The options as the program declares them.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  CLI::App app{"Run tests and create metrics", "korrin-exporter"};
  // Called without a name, this removes the help option CLI11 adds by itself, leaving just the
  // options declared below.
  app.set_help_flag();
  app.add_option("-c,--config", p.config, "Config file to read arg values from");
  auto* debug = app.add_flag("-d,--debug", p.debug, "Use debug output");
  app.add_option("-n,--namespace", p.name_space, "Namespace");
  app.add_flag("-v,--version", p.version, "print the version");
  app.add_option("--test", p.tests, "Run only the named test once (repeatable)");
  // The options must be declared before this call: whether a flag exists, and whether it takes a
  // value or is a switch, can be known only from app.
  NormalizedArgs n = NormalizeFlags(app, args);
  if (!n.error.empty()) {
    p.error = n.error;
    return p;
  }
  // CLI11 takes a vector of arguments from its back, so the order has to be reversed for the first
  // argument to be read first.
  std::reverse(n.args.begin(), n.args.end());
  app.parse(n.args);
  // Counts occurrences whatever their value, which tells a switch set to false from one that was
  // not given.
  p.debug_count = debug->count();
  p.positional = n.positional;
  return p;
}

TEST(NormalizeFlags, GoFlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string name_space;
    bool debug;
  };
  // An option that takes a value consumes the next argument even if it starts with a dash:
  // -namespace gets "-dash", and -debug is then read as a switch. An explicit empty value replaces
  // the default, so --namespace= gives "" and not korrin_exporter.
  const std::vector<Case> cases = {
      {{"--config", "/etc/x.yaml"}, "/etc/x.yaml", "korrin_exporter", false},
      {{"-config", "/etc/x.yaml"}, "/etc/x.yaml", "korrin_exporter", false},  // not -c onfig
      {{"--config=/etc/x.yaml"}, "/etc/x.yaml", "korrin_exporter", false},
      {{"-config=/etc/x.yaml"}, "/etc/x.yaml", "korrin_exporter", false},
      {{"-c", "/etc/x.yaml"}, "/etc/x.yaml", "korrin_exporter", false},
      {{"--c=/etc/x.yaml"}, "/etc/x.yaml", "korrin_exporter", false},
      {{"-c", "/a.yaml", "--config", "/b.yaml"}, "/b.yaml", "korrin_exporter", false},  // last wins
      {{"-c", "a=b"}, "a=b", "korrin_exporter", false},
      {{"-namespace", "-dash", "-debug"}, "", "-dash", true},  // a value is taken as it is
      {{"--namespace="}, "", "", false},
      {{"-n", ""}, "", "", false},
      {{"-d", "-d=false"}, "", "korrin_exporter", false},
      {{"-debug=true"}, "", "korrin_exporter", true},
      {{"--debug=F"}, "", "korrin_exporter", false},
      {{"-c", "x", "--", "-d"}, "x", "korrin_exporter", false},  // after -- nothing is an option
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.name_space, c.name_space);
    EXPECT_EQ(p.debug, c.debug);
  }
}

TEST(NormalizeFlags, ASwitchSetToFalseStillCountsAsGiven) {
  // so DEBUG in the environment and debug in the file do not apply
  EXPECT_EQ(Parse({"-d=false"}).debug_count, 1u);
  EXPECT_EQ(Parse({}).debug_count, 0u);
}

// A list option keeps every occurrence, in order, in each of the forms; a plain option given
// twice still keeps its last.
TEST(NormalizeFlags, AListOptionKeepsEveryOccurrence) {
  // The closing -d is the value of the -test before it, so it lands in the list and debug stays
  // false. --test= adds an empty entry and is not dropped.
  const Parsed p =
      Parse({"--test", "a b", "-c", "x", "-test=c", "-c", "y", "--test=", "-test", "-d"});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.tests, (std::vector<std::string>{"a b", "c", "", "-d"}));
  EXPECT_EQ(p.config, "y");
  EXPECT_FALSE(p.debug);
}

TEST(NormalizeFlags, PositionalArgumentsStayInOrder) {
  // Options are still recognized after the first positional argument: x goes to -c and does not
  // show up in the list. After -- even -x is positional, and so is a lone dash.
  EXPECT_EQ(Parse({"help", "-c", "x", "more"}).positional,
            (std::vector<std::string>{"help", "more"}));
  EXPECT_EQ(Parse({"--", "-x", "h"}).positional, (std::vector<std::string>{"-x", "h"}));
  EXPECT_EQ(Parse({"-"}).positional, (std::vector<std::string>{"-"}));
  EXPECT_TRUE(Parse({"--version"}).version);
  EXPECT_TRUE(Parse({"-version"}).version);
}

TEST(NormalizeFlags, ErrorsAsGoFlagWordsThem) {
  // The errors write a flag with one dash and without its value, so --bogus=1 is reported as
  // -bogus. Bad syntax is the exception and quotes the argument as it was typed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-cfoo"}, "flag provided but not defined: -cfoo"},  // no clusters of short options
      {{"-dv"}, "flag provided but not defined: -dv"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-c", "x", "-n"}, "flag needs an argument: -n"},
      {{"-d=yes"}, "invalid boolean value \"yes\" for -d: parse error"},
      {{"---config", "x"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(Parse(args).error, want);
  }
}

}  // namespace
}  // namespace exporter
