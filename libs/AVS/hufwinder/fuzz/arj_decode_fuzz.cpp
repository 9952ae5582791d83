// Fuzz entry for one ARJ decoder family: the first four bytes (little-endian)
// give the entry's size, capped at 1 MiB; the rest is the compressed data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vx/arj_decode.h"
#include "vxtest/pull_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t unpacked = (data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24) & 0xFFFFF;
  std::vector<uint8_t> out;
  vx::arj::Result r = vx::arj::decode_buffer(ARJ_FUZZ_METHOD, data + 4, size - 4, unpacked, 1u << 20, &out);
  // A successful decode yields exactly the declared size; a failed one never more,
  // and the count reported matches what the sink received.
  if (r.rc == 0 && out.size() != unpacked) std::abort();
  if (out.size() > unpacked || r.produced != out.size()) std::abort();
  // Pulled through Stream in pieces whose size the data choose: the same
  // bytes and the same verdict.
  vx::arj::Stream stream;
  vx::codec::MemorySource in(data + 4, size - 4);
  if (stream.begin(ARJ_FUZZ_METHOD, in, static_cast<uint32_t>(size - 4), unpacked) != vx::codec::kOk) std::abort();
  std::vector<uint8_t> pulled;
  const int32_t end = vxtest::pull_pieces(stream, vxtest::piece_size(data, size), vx::codec::kOk, &pulled);
  if (end != (r.rc == vx::codec::kOk ? vx::codec::kEndOfData : r.rc) || pulled != out) std::abort();
  return 0;
}
