// The script of a bases folder, read as the engine reads it (script.h).
#include <vector>

#include "census_core.h"
#include "engine_limits.h"
#include "script.h"
#include "vx/regular_file.h"

namespace vxengine::script {

bool ReadBasesScript(const std::string& folder, LoadDirectives* out, std::string* error) {
  *out = LoadDirectives();
  error->clear();
  if (folder.empty()) return true;
  // Opened without waiting: a FIFO or a device of that name is no script.
  std::vector<uint8_t> text;
  switch (vx::read_regular_file(basecensus::JoinPath(folder, kBasesScriptName).c_str(), kMaxBaseFileSize, text)) {
    case vx::FileRead::kRead:
      break;
    case vx::FileRead::kTooBig:
      *error = "larger than " + std::to_string(kMaxBaseFileSize >> 20) + " MiB";
      return false;
    default:
      return true;
  }
  if (!IsScript(text.data(), text.size())) return true;
  Script s;
  if (!Parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), &s, error)) return false;
  *out = s.load;
  return true;
}

}  // namespace vxengine::script
