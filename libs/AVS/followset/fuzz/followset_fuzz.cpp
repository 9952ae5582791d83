// Arbitrary bytes as reduced data: first byte picks the method, the next two the amount.
#include <cstdlib>

#include "vx/followset_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  unsigned method = 2 + (data[0] & 3);
  uint64_t amount = (static_cast<uint64_t>(data[1]) << 8 | data[2]) * 8u;
  vx::codec::MemorySource src(data + 3, size - 3);
  std::vector<uint8_t> out;
  vx::codec::VectorSink dst(out);
  auto r = vx::followset::decode(src, dst, amount, method);
  if (out.size() > amount || r.produced != out.size()) abort();
  return 0;
}
