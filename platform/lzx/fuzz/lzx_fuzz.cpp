// Arbitrary bytes as a folder of LZX blocks: the first byte picks the
// window bits; then each block is two bytes of output size (minus one,
// little-endian, modulo 32768), two bytes of compressed size and that many
// bytes (or what is left).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vx/lzx_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::lzx;
  if (size < 1) return 0;
  Decoder dec;
  if (dec.init(kMinBits + data[0] % (kMaxBits - kMinBits + 1)) != kOk) abort();
  std::vector<uint8_t> window(dec.window_size()), out(kFrameSize);
  uint32_t pos = 0;
  int32_t failure = kOk;
  ++data;
  --size;
  for (int round = 0; round < 8 && size >= 4; ++round) {
    const uint32_t amount = 1 + ((data[0] | data[1] << 8) % kFrameSize);
    size_t n = data[2] | data[3] << 8;
    data += 4;
    size -= 4;
    if (n > size) n = size;
    const uint32_t before = pos;
    const int32_t r = dec.decode_block(data, static_cast<uint32_t>(n), window.data(), &pos, amount, out.data());
    if (r == kOk) {
      // A whole frame, at the window's positions, and only after successes.
      if (failure != kOk || pos != before % dec.window_size() + amount || pos > dec.window_size()) abort();
    } else {
      // A failure leaves the position and is final.
      if (r != kCorruptData || pos != before || (failure != kOk && r != failure)) abort();
      failure = r;
    }
    data += n;
    size -= n;
  }
  return 0;
}
