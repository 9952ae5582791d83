// Fuzz entry for the -lh5- encoder: whatever the input, the compressed data
// decodes back to it with the same CRC, and a limit is never exceeded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vx/lzh_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::lzh;
  std::vector<uint8_t> packed;
  EncodeResult er;
  if (encode_buffer(data, size, &packed, &er) != kOk || er.overflow) std::abort();
  if (er.in_bytes != size || er.crc != crc16(0, data, size)) std::abort();
  std::vector<uint8_t> back;
  uint16_t crc = 0;
  if (decode_buffer(kLh5, packed.data(), packed.size(), static_cast<uint32_t>(size), size, &back, &crc) != kOk)
    std::abort();
  if (back.size() != size || (size && std::memcmp(back.data(), data, size) != 0) || crc != er.crc) std::abort();
  // With a limit below the full size the output stops at the limit.
  if (!packed.empty()) {
    std::vector<uint8_t> cut;
    EncodeResult er2;
    uint64_t limit = packed.size() - 1;
    if (encode_buffer(data, size, &cut, &er2, limit) != kOk || !er2.overflow || cut.size() > limit) std::abort();
  }
  return 0;
}
