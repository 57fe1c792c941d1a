// Decodes a test's params map into a check's parameter record.
//
// Keys match without regard to case, unknown keys are ignored, and values are never converted
// between text and number: a wrongly typed value is an error for its field while the others
// still decode. An absent params is the empty record; a params that is not a map is an error.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/log/log.h"
#include "platform/result.h"
#include "platform/yaml/yaml_reader.h"

namespace metrics {

struct ParamField {
  std::string_view key;
  std::variant<std::string*, int64_t*> target;
};

// While one is alive, every decode on its thread notes the keys of its table, in table order: the
// check reference reads the decoding tables through it, so it names exactly the keys decoded.
class DecodedKeysRecorder {
 public:
  struct Key {
    std::string key;
    bool integer = false;  // an int64 field; otherwise text
  };
  DecodedKeysRecorder();
  ~DecodedKeysRecorder();
  DecodedKeysRecorder(const DecodedKeysRecorder&) = delete;
  DecodedKeysRecorder& operator=(const DecodedKeysRecorder&) = delete;
  const std::vector<Key>& Keys() const { return keys_; }

 private:
  friend void NoteDecodedKeys(std::initializer_list<ParamField> fields);
  std::vector<Key> keys_;
  DecodedKeysRecorder* outer_;
};

// Fills the fields params holds. Fails with the decoder's text when params is not a map, or
// naming every field that could not be decoded (the others are filled all the same).
platform::Result<void> DecodeParams(const YAML::Node& params,
                                    std::initializer_list<ParamField> fields);

// Decodes and, on error, logs "Error decoding <record>: <error>" at error level on log.
void DecodeParamsOrLog(const YAML::Node& params, std::string_view record,
                       std::initializer_list<ParamField> fields,
                       helpers::Logger& log = helpers::Logobj());

// The YAML value rules live with the reader; checks and the run action name them from here.
using helpers::DefaultText;
using helpers::ResolvePlainScalar;

}  // namespace metrics
