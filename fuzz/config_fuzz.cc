// Feeds arbitrary configuration files to the configuration reader, and each test's params to
// its check type's decoder (the check constructors), as start-up does.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "exporter/config.h"
#include "fuzz_support.h"
#include "metrics/factories.h"
#include "metrics/params.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::NewInput();
  const std::string text(reinterpret_cast<const char*>(data), size);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception&) {
    return 0;  // not YAML: start-up reports the parser's error
  }
  (void)exporter::DebugFromFile(root);
  const exporter::DecodedConfig decoded = exporter::DecodeYamlConfig(root);
  if (!decoded.all_decoded) {
    if (decoded.all_decoded.error().empty()) __builtin_trap();
    return 0;
  }
  for (const metrics::Test& test : decoded.config.Tests) {
    (void)metrics::DefaultText(test.Params);
    (void)metrics::TypedMetric(test);
  }
  return 0;
}
