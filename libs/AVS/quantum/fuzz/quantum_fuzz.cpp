// Arbitrary bytes as Quantum blocks: the first byte picks the window bits,
// the next two the block's output size; the rest is split into blocks.
#include <cstdlib>
#include <vector>

#include "vx/quantum_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::quantum;
  if (size < 3) return 0;
  Decoder dec;
  if (dec.init(kMinBits + data[0] % (kMaxBits - kMinBits + 1)) != kOk) abort();
  uint32_t amount = 1 + ((data[1] << 8 | data[2]) % kOutputMax);
  std::vector<uint8_t> window(dec.window_size());
  uint32_t pos = 0;
  data += 3;
  size -= 3;
  for (int round = 0; round < 3 && size; ++round) {
    size_t n = size < kInputMax ? size : kInputMax;
    uint32_t before = pos;
    int32_t r = dec.decode_block(data, static_cast<uint32_t>(n), window.data(), &pos, amount);
    if (r == kOk) {
      if (pos != before % dec.window_size() + amount || pos > dec.window_size()) abort();
    } else if (r != kUnknownMethod || pos != before) {
      abort();
    }
    data += n;
    size -= n;
  }
  return 0;
}
