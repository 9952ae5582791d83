// Arbitrary content and names through every recogniser over buffers.
#include <string_view>

#include "probe_core.h"

// The same bytes serve as content and as a name. Return codes are ignored, since a run fails only
// by crashing. Empty input is worth keeping: the content tests must refuse length 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t flags = 0;
  exeprobe::IsProgramData(data, static_cast<uint32_t>(size), &flags);
  exeprobe::IsCodeFormatData(data, static_cast<uint32_t>(size), &flags);
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string ext = exeprobe::ExtractExtension(name);
  exeprobe::IsExecutableExtension(ext.data(), static_cast<uint32_t>(ext.size()), &flags);
  exeprobe::HasStreamPart(name);
  exeprobe::IsSingleProgramName(name);
  return 0;
}
