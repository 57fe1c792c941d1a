/*
 * Rewrites a command line into the canonical form in two passes. The first resolves each argument
 * to the app's option, joins it with its value and stops at the first error, returning just the
 * message. The second drops the occurrences that a later one replaces. Both work on the option
 * itself rather than its spelling, so aliases count as one option.
 */
#include "exporter/go_flags.h"

#include <map>
#include <utility>

namespace exporter {
namespace {

std::string CanonicalName(const CLI::Option& opt) {
  // The first long name wins; an option with short names alone keeps its single dash.
  return opt.get_lnames().empty() ? "-" + opt.get_snames().front()
                                  : "--" + opt.get_lnames().front();
}

bool IsSwitch(const CLI::Option& opt) { return opt.get_expected_max() == 0; }

// An option that collects a list ("--test a --test b") keeps every occurrence.
bool IsList(const CLI::Option& opt) { return opt.get_expected_max() > 1; }

}  // namespace

std::optional<bool> ParseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

NormalizedArgs NormalizeFlags(const CLI::App& app, const std::vector<std::string>& args) {
  std::map<std::string, const CLI::Option*> by_name;
  for (const CLI::Option* opt : app.get_options()) {
    // Long and short names share one map, without dashes, which is why "-config" and "--config"
    // find the same option.
    for (const std::string& n : opt->get_lnames()) by_name[n] = opt;
    for (const std::string& n : opt->get_snames()) by_name[n] = opt;
  }
  std::vector<std::pair<const CLI::Option*, std::vector<std::string>>> given;
  NormalizedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" and an empty argument count as positional. Options after a positional argument
    // are still read; only "--" ends them.
    if (s.size() < 2 || s[0] != '-') {
      out.positional.push_back(s);
      continue;
    }
    if (s == "--") {
      out.positional.insert(out.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            args.end());
      break;
    }
    std::string name = s.substr(s[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {{}, {}, "bad flag syntax: " + s};
    std::optional<std::string> value;
    // The name ends at the first "=", so "--label=a=b" gives the name "label" and the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto it = by_name.find(name);
    if (it == by_name.end()) return {{}, {}, "flag provided but not defined: -" + name};
    const CLI::Option& opt = *it->second;
    if (IsSwitch(opt)) {
      // A switch never takes the next argument: "-d false" turns it on and leaves "false" as
      // positional.
      const std::optional<bool> on = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!on)
        return {{}, {}, "invalid boolean value \"" + *value + "\" for -" + name + ": parse error"};
      given.emplace_back(&opt,
                         std::vector<std::string>{CanonicalName(opt) + (*on ? "=true" : "=false")});
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return {{}, {}, "flag needs an argument: -" + name};
      value = args[++i];  // taken as the value whatever it looks like
    }
    // CLI11 reads "--name=" as a name whose value follows, so an empty value is passed apart.
    given.emplace_back(&opt, value->empty()
                                 ? std::vector<std::string>{CanonicalName(opt), ""}
                                 : std::vector<std::string>{CanonicalName(opt) + "=" + *value});
  }
  for (size_t i = 0; i < given.size(); ++i) {
    bool repeated_later = false;
    for (size_t j = i + 1; j < given.size(); ++j)
      repeated_later |= given[j].first == given[i].first;
    // If c and config name one option, "-c a --config b" leaves just "--config=b", at the place of
    // the last occurrence.
    if (!repeated_later || IsList(*given[i].first))
      out.args.insert(out.args.end(), given[i].second.begin(), given[i].second.end());
  }
  return out;
}

}  // namespace exporter
