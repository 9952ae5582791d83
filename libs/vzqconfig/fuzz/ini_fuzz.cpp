// Feeds arbitrary bytes to the INI reader as a configuration file, then reads
// every key of every group back through the getters that need no system
// lookups (no resolver: fuzzed host names must never become queries).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "input_file.h"
#include "vzqconfig/config_ini.h"
#include "vzqconfig/config_params.h"

namespace {

void read_all(VzqConfig::ParamsIter& it, const std::string& key) {
  const VzqConfig::enum_table table = {{"deny", 0}, {"skip", 1}};
  for (int32_t i = 0; i < 64; ++i) {
    try {
      it.GetString(key.c_str(), "a,b", i);
      try {
        it.GetBoolArray(key.c_str(), nullptr, i);
      } catch (const VzqConfig::ConfigError&) {
      }
      try {
        it.GetNumberArray(key.c_str(), nullptr, i);
      } catch (const VzqConfig::ConfigError&) {
      }
      try {
        it.GetHexNumber(key.c_str(), nullptr, i);
      } catch (const VzqConfig::ConfigError&) {
      }
      try {
        it.GetDouble(key.c_str(), nullptr, i);
      } catch (const VzqConfig::ConfigError&) {
      }
      try {
        it.GetEnum(key.c_str(), table, nullptr, i);
      } catch (const VzqConfig::ConfigError&) {
      }
      it.GetFileAction(key.c_str(), nullptr, i);
    } catch (const VzqConfig::ConfigError&) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = vzqfuzz::WriteInputFile(data, size);
  if (path.empty()) return 0;
  try {
    VzqConfig::ConfigIni reader(path.c_str());
    reader.Load();
    // Every set of the tree is a group of the root's cursor.
    VzqConfig::ParamsIter it(reader.GetParams());
    size_t g = 0;
    for (it.Begin(); !it.End(); it++, ++g) {
      std::vector<std::string> keys;
      it.Groups()[g].params->GetParamsNames(keys);
      for (const auto& k : keys) read_all(it, k);
    }
  } catch (const VzqConfig::ConfigError&) {
  } catch (const QXPARAM::Error&) {
  }
  return 0;
}
