// Arbitrary bytes as imploded data: first byte picks flags, the next two the amount.
#include <cstdlib>

#include "vx/explode_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint32_t flags = data[0] & 6;
  uint64_t amount = (static_cast<uint64_t>(data[1]) << 8 | data[2]) * 8u;
  vx::codec::MemorySource src(data + 3, size - 3);
  std::vector<uint8_t> out;
  vx::codec::VectorSink dst(out);
  auto r = vx::explode::decode(src, dst, amount, flags);
  if (out.size() > amount || r.produced != out.size()) abort();
  return 0;
}
