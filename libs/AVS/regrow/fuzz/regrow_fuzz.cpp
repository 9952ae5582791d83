// Arbitrary bytes as shrunk data: the first two bytes give the amount.
#include <cstdlib>

#include "vx/regrow_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint64_t amount = (static_cast<uint64_t>(data[0]) << 8 | data[1]) * 16u;
  vx::codec::MemorySource src(data + 2, size - 2);
  std::vector<uint8_t> out;
  vx::codec::VectorSink dst(out);
  auto r = vx::regrow::decode(src, dst, amount);
  if (out.size() > amount || r.produced != out.size()) abort();
  return 0;
}
