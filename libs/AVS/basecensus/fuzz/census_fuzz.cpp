// Hostile base files and list texts: the header and table walk and the list
// splitter must stay inside the data and end.
#include <cstring>
#include <string_view>

#include "census_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basecensus::ReadAt read = [&](uint64_t off, void* buf, uint32_t n, uint32_t* done) -> int32_t {
    *done = 0;
    if (off >= size) return 0;
    const size_t k = std::min<uint64_t>(n, size - off);
    std::memcpy(buf, data + off, k);
    *done = static_cast<uint32_t>(k);
    return 0;
  };
  basecensus::Header h;
  uint32_t count = 0;
  basecensus::ReadBase(read, h, count);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : basecensus::ListNames(text)) basecensus::IsSafeBaseName(name);
  return 0;
}
