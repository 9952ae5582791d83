// Fuzz entry for the ARJ packer: whatever the input, every method's output
// decodes back to it through the ARJ decoder, and methods 1 and 2 agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vx/arj_decode.h"
#include "vx/arj_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx;
  std::vector<uint8_t> first;
  for (int method = 1; method <= 4; ++method) {
    std::vector<uint8_t> packed;
    arj::PackResult r = arj::encode_buffer(method, data, size, &packed);
    if (r.rc != codec::kOk || r.in_bytes != size || r.out_bytes != packed.size()) std::abort();
    if (method == 1) first = packed;
    if (method == 2 && packed != first) std::abort();
    if (size == 0) continue;  // nothing to decode: the decoder refuses an empty entry
    std::vector<uint8_t> back;
    arj::Result d = arj::decode_buffer(method, packed.data(), packed.size(), static_cast<uint32_t>(size), size, &back);
    if (d.rc != codec::kOk || back.size() != size || std::memcmp(back.data(), data, size) != 0) std::abort();
  }
  return 0;
}
