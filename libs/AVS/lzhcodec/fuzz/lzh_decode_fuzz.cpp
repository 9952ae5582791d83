// Fuzz entry for one LZH decoder: the first four bytes (little-endian) give
// the entry's size, capped at 1 MiB; the rest is the compressed data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vx/lzh_codec.h"
#include "vxtest/pull_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t unpacked = (data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24) & 0xFFFFF;
  const int method = vx::lzh::method_index(reinterpret_cast<const uint8_t*>(LZH_FUZZ_METHOD));
  if (method < 0) std::abort();
  std::vector<uint8_t> out;
  uint16_t crc = 0;
  int32_t rc = vx::lzh::decode_buffer(method, data + 4, size - 4, unpacked, 1u << 20, &out, &crc);
  // A successful decode yields exactly the declared size; a failed one never more.
  if (rc == vx::lzh::kOk && out.size() != unpacked) std::abort();
  if (out.size() > unpacked) std::abort();
  // Pulled with read() in pieces whose size the data choose, the entry gives
  // the same bytes, CRC and verdict.
  vx::lzh::Decoder d;
  vx::lzh::MemoryInput in(data + 4, size - 4);
  if (d.begin(method, in, static_cast<uint32_t>(size - 4), unpacked) != vx::lzh::kOk) std::abort();
  std::vector<uint8_t> pulled;
  const int32_t end = vxtest::pull_pieces(d, vxtest::piece_size(data, size), vx::lzh::kOk, &pulled);
  if (end != (rc == vx::lzh::kOk ? vx::lzh::kEndOfData : rc) || pulled != out || d.crc() != crc) std::abort();
  return 0;
}
