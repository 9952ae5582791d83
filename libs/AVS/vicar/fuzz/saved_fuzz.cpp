// Hostile saved files: every count and size is bounded by the file's size.
#include <algorithm>
#include <cstring>

#include "saved_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vicar::ReadAt read = [&](uint64_t off, void* buf, uint32_t n, uint32_t* done) -> int32_t {
    *done = 0;
    if (off >= size) return 0;
    const size_t k = std::min<uint64_t>(n, size - off);
    std::memcpy(buf, data + off, k);
    *done = static_cast<uint32_t>(k);
    return 0;
  };
  vicar::Saved saved;
  // The file also claims to be much larger than it is: reads then come back
  // short and must fail cleanly.
  vicar::ReadSaved(read, size, saved);
  vicar::ReadSaved(read, uint64_t{1} << 40, saved);
  return 0;
}
