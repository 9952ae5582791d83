// The one exception of the configuration layer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace VzqConfig {

enum ConfigErrors : int32_t {
  PARAM_MANDATORY = 0,    // a mandatory key is missing
  PARAM_UNKNOWN = 1,      // a key that the schema does not allow
  PARAM_BAD_VALUE = 2,    // a value of the wrong kind or refused by a getter
  PARAM_NO_INDEX = 4,     // element index beyond the values of a key
  FILE_OPEN_ERROR = 7,    // a configuration file cannot be opened
  PARAMS_NOT_SET = 8,     // a view without a parameter set
  WRONG_CONSTRUCTOR = 9,  // constructor or storage type misuse
};

// No base class on purpose: callers that catch only standard exceptions do
// not see it.
class ConfigError {
 public:
  ConfigError(ConfigErrors code, std::string section, std::string key, std::string message)
      : code(code), section(std::move(section)), key(std::move(key)), message(std::move(message)) {}

  ConfigErrors code;
  std::string section;
  std::string key;
  std::string message;
};

}  // namespace VzqConfig
