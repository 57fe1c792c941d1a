// --check-config: every problem of the file, found through the one test builder.
#include <iostream>

#include "exporter/command.h"
#include "exporter/config.h"
#include "exporter/config_warnings.h"
#include "exporter/server_tls.h"
#include "exporter/test_builder.h"
#include "platform/log/log.h"

namespace exporter {

using helpers::Logobj;

int CheckConfig(const Options& options) {
  // Nothing reaches syslog or standard error from here: problems are printed instead.
  for (helpers::Logger* logger : {&Logobj(), &helpers::DefaultLogger()}) {
    logger->SetOutput(helpers::Logger::Output::kDiscard);
  }
  std::vector<Problem> problems;
  YamlConfig config;
  if (const platform::Result<YAML::Node> root = ReadConfigFile(options.config); !root) {
    problems.push_back(
        MakeProblem(helpers::Level::kFatal, "Unable to load config file: " + root.error() + " \n"));
  } else {
    DecodedConfig decoded = DecodeYamlConfig(*root);
    // Tests that decoded are still checked below.
    if (!decoded.all_decoded) {
      problems.push_back(
          MakeProblem(helpers::Level::kFatal,
                      "Error parsing YAML file: " + decoded.all_decoded.error() + "\n"));
    }
    config = std::move(decoded.config);
  }
  // Every problem of every test, params that did not decode included.
  TestBuilder builder(TestBuilder::Options{});
  for (const metrics::Test& test : config.Tests) {
    BuiltTest built = builder.Build(test);
    for (Problem& p : built.problems) problems.push_back(std::move(p));
  }
  // The web configuration file as start-up reads it: what start-up refuses fails here too.
  if (const platform::Result<WebConfig> web = LoadCheckedWebConfig(options.web_config_file); !web) {
    problems.push_back(
        MakeProblem(helpers::Level::kFatal, "Unable to load web config file: " + web.error()));
  }
  const std::vector<std::string> warnings = ConfigWarnings(config.Tests);
  for (const std::string& w : warnings) std::cerr << w << "\n";
  if (problems.empty() && (warnings.empty() || !options.strict_check)) {
    std::cout << "configuration OK: " << config.Tests.size() << " tests\n" << std::flush;
    return 0;
  }
  for (const Problem& p : problems) std::cerr << helpers::FormatEntry(p, false);
  const size_t count = problems.empty() ? warnings.size() : problems.size();
  std::cerr << "configuration invalid: " << count << (problems.empty() ? " warning" : " problem")
            << (count == 1 ? "" : "s") << " in " << options.config << "\n"
            << std::flush;
  return 1;
}

}  // namespace exporter
