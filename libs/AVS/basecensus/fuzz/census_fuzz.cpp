// Hostile base files and list texts: the header and table walk and the list
// splitter must stay inside the data and end.
#include <string_view>

#include "census_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const basecensus::ReadAt read = basecensus::MemoryReader(data, size);
  basecensus::Header h;
  uint32_t count = 0;
  basecensus::ReadBase(read, h, count);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : basecensus::ListNames(text)) basecensus::IsSafeBaseName(name);
  return 0;
}
