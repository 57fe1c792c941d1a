// The command-line forms operators' unit files use: every option may be written with one or two
// dashes, with its value in the next argument or after "=", and given more than once (the last
// one wins; an option that collects a list keeps each). Switches take a value only after "="
// ("-d=false"). One-letter aliases are options in their own right ("-c x"), never clusters ("-cx"
// is not "-c x").
//
// NormalizeFlags rewrites such an argument list into the one canonical form CLI11 reads
// ("--config=x", "--debug"), for whatever options the app declares, so an option added later
// gets the same forms without further work.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace exporter {

struct NormalizedArgs {
  std::vector<std::string> args;        // the options, without the program name
  std::vector<std::string> positional;  // the other arguments ("help"), in order
  std::string error;                    // the parser's message, e.g. "flag needs an argument: -c"
};

// The truth values strconv.ParseBool accepts ("1", "t", "TRUE", "false", ...).
std::optional<bool> ParseBool(const std::string& s);

NormalizedArgs NormalizeFlags(const CLI::App& app, const std::vector<std::string>& args);

}  // namespace exporter
